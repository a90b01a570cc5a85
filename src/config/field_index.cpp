/*
 * Maps field names to positions in a vector, using a hash table with linear probing. Slots hold
 * the position plus one, so 0 means empty; names stay in the vector, so Add and Find need the same
 * one.
 */
#include "config/field_index.h"

#include <functional>

#include "config/records.h"

namespace palimbra::config {

void FieldIndex::Reset(size_t n) {
  // A power of two suits the mask, and half the slots stay free so that probing ends: n = 5 gives
  // 16.
  size_t size = 8;
  while (size < 2 * n) size *= 2;
  slots_.assign(size, 0);
}

bool FieldIndex::Add(const std::vector<Field>& fields, size_t j) {
  // A table sized for fewer fields than it is given still never fills.
  if (slots_.empty() || 2 * (j + 1) > slots_.size()) {
    std::vector<uint32_t> old = std::move(slots_);
    Reset(2 * (j + 1));
    for (uint32_t p : old) {
      if (p != 0) Add(fields, p - 1);
    }
  }
  const std::string_view name = fields[j].Name;
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(name)&mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      slots_[i] = static_cast<uint32_t>(j + 1);
      return true;
    }
    // A duplicate name keeps its first position.
    if (fields[slots_[i] - 1].Name == name) return false;
  }
}

std::optional<size_t> FieldIndex::Find(const std::vector<Field>& fields, std::string_view name) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(name)&mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) return std::nullopt;
    if (fields[slots_[i] - 1].Name == name) return slots_[i] - 1;
  }
}

}  // namespace palimbra::config

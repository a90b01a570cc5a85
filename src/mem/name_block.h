// A short, fixed list of names in one allocation.
//
// Contract: a NameBlock holds the names it was built from exactly (any
// bytes, empty names and NUL included), in order, with value semantics. It
// costs one pointer in the record and nothing more while empty; otherwise one
// block holding the count, the end of each name and the names' bytes, where a
// vector of strings behind a pointer costs three allocations and about 90
// bytes for one short name. It cannot change once built: a caller replaces it
// whole, and must not keep the views it hands out past that. Counts and
// offsets are 32 bits, so a caller must not build one of 4 GiB of names or
// more.
#pragma once

#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mem/index_iterator.h"

namespace palimbra::mem {

class NameBlock {
 public:
  using const_iterator = IndexIterator<NameBlock>;

  NameBlock() = default;
  explicit NameBlock(const std::vector<std::string>& names) {
    if (names.empty()) return;
    size_t chars = 0;
    for (const std::string& n : names) chars += n.size();
    const size_t head = sizeof(uint32_t) * (1 + names.size());
    data_ = std::make_unique<char[]>(head + chars);
    put(0, static_cast<uint32_t>(names.size()));
    uint32_t end = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!names[i].empty()) std::memcpy(data_.get() + head + end, names[i].data(), names[i].size());
      end += static_cast<uint32_t>(names[i].size());
      put(1 + i, end);
    }
  }
  NameBlock(const NameBlock& o) { *this = o; }
  NameBlock& operator=(const NameBlock& o) {
    if (this != &o) *this = NameBlock(o.ToVector());
    return *this;
  }
  NameBlock(NameBlock&&) noexcept = default;
  NameBlock& operator=(NameBlock&&) noexcept = default;

  size_t size() const { return data_ ? get(0) : 0; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](size_t i) const {
    const char* chars = data_.get() + sizeof(uint32_t) * (1 + size());
    const uint32_t begin = i == 0 ? 0 : get(i);
    return std::string_view(chars + begin, get(1 + i) - begin);
  }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  std::vector<std::string> ToVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::string_view n : *this) out.emplace_back(n);
    return out;
  }

  friend bool operator==(const NameBlock& a, const NameBlock& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  uint32_t get(size_t slot) const {
    uint32_t v;
    std::memcpy(&v, data_.get() + sizeof(uint32_t) * slot, sizeof v);
    return v;
  }
  void put(size_t slot, uint32_t v) { std::memcpy(data_.get() + sizeof(uint32_t) * slot, &v, sizeof v); }

  std::unique_ptr<char[]> data_;
};

}  // namespace palimbra::mem

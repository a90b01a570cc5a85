// The exact-name index of a configuration's fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace palimbra::config {

struct Field;

// An open-addressed table of field positions, looked up by the name of the
// field at the position. Two slots of four bytes a field, where a map from
// names would copy every name and allocate a node for it: for a
// configuration of many fields that is the difference between a few and
// tens of megabytes. Positions rather than pointers keep a copied Config
// valid.
class FieldIndex {
 public:
  // Empties the table and sizes it for `n` fields.
  void Reset(size_t n);
  // Adds fields[j] unless a field of the same name is already in; false
  // then.
  bool Add(const std::vector<Field>& fields, size_t j);
  // The position of the field named exactly `name`, or nullopt.
  std::optional<size_t> Find(const std::vector<Field>& fields, std::string_view name) const;

 private:
  // Position + 1 of the field in each slot; 0 for an empty slot.
  std::vector<uint32_t> slots_;
};

}  // namespace palimbra::config

// Shared by the two live-schema readers; internal to the draft subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draft/draft.h"
#include "draft/servers.h"

namespace palimbra::draft {

// One column as a catalogue describes it.
struct columnInfo {
  std::string name;
  std::string typeText;             // as the server prints it, for notes
  std::optional<ColumnFit> fit;     // nullopt: no field type fits
  std::vector<std::string> values;  // an enum type's or a CHECK list's values
  std::string comment;
  bool indexed = false;
  bool isArray = false;
};

// The values of a column's grouped read: each distinct text and its count.
struct valueGroups {
  std::vector<std::pair<std::string, uint64_t>> groups;
};

// Turns one column into a field (or a note), the enum decision included;
// the enum decision reads the column's value groups the caller fetched.
class columnDrafter {
 public:
  columnDrafter(const Options& opt, std::string_view backend, Builder& b) : opt_(opt), backend_(backend), b_(b) {}
  // Returns the field to add, or nullopt after a note saying why not.
  std::optional<DraftField> Field(const columnInfo& c);
  // Enum decision for a text column from its value groups.
  void EnumFromGroups(DraftField& f, const columnInfo& c, const valueGroups& g);

 private:
  const Options& opt_;
  std::string backend_;
  Builder& b_;
};

}  // namespace palimbra::draft

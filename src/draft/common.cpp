/*
 * Turns one catalogue column into a drafted field, or into a note that says why it was left out.
 * Field works from the column's name, fitted type and listed values; EnumFromGroups takes a field
 * already drafted and makes it an enum if the counts of its grouped values allow. Both write notes
 * through the shared Builder, but adding the field to the draft is left to the caller.
 */
#include "draft/common.h"

#include <fmt/format.h>

#include "ast/ast.h"
#include "ast/ident.h"

namespace palimbra::draft {

std::optional<DraftField> columnDrafter::Field(const columnInfo& c) {
  if (!ast::ValidIdentPath(c.name) || c.name.find('.') != std::string::npos) {
    b_.Note(
        fmt::format("{}: a column name that no mapping can hold (only ASCII letters, digits and _, not "
                    "starting with a digit): left out",
                    c.name));
    return std::nullopt;
  }
  if (!c.fit) {
    b_.Note(fmt::format("{}: {} column left out: no field type fits", c.name, c.typeText));
    return std::nullopt;
  }
  DraftField f;
  f.Name = c.name;
  f.Description = CutDescription(c.comment);
  if (f.Description.size() < c.comment.size()) {
    b_.Note(fmt::format("{}: comment cut to {} bytes for the description", c.name, kMaxDescriptionBytes));
  }
  f.Indexed = c.indexed;
  const ColumnFit& fit = *c.fit;
  if (c.isArray) {
    f.Type = ast::kArray;
    if (!c.values.empty()) {
      f.ItemType = ast::kEnum;
      f.Values = c.values;
    } else if (fit.Type != ast::kString) {
      f.ItemType = fit.Type;
    }
    if (fit.Type == ast::kDate) {
      b_.Note(
          fmt::format("{}: array of dates left out: array comparisons need number, text or boolean elements", c.name));
      return std::nullopt;
    }
    return f;
  }
  f.Type = fit.Type;
  // Listed values make an enum of a string or enum column; a number column with such a list keeps
  // its type and the list goes unused.
  if (!c.values.empty() && (fit.Type == ast::kString || fit.Type == ast::kEnum)) {
    f.Type = ast::kEnum;
    f.Values = c.values;
  }
  if (fit.Type == ast::kEnum && c.values.empty()) {
    b_.Note(fmt::format("{}: {}: its values could not be read: left a string", c.name, c.typeText));
    f.Type = ast::kString;
  }
  // Tested on f.Type after the enum choice, so a case-insensitive text column with listed values
  // becomes an enum without the flag.
  if (f.Type == ast::kString && fit.CaseInsensitive) f.CaseInsensitive = true;
  if (fit.ExactOnly) {
    f.Operators = ExactOperators();
    f.Searchable = false;
  }
  return f;
}

// Leaves f untouched unless all checks pass, and a single unfit value is enough to stop. Three
// values in three rows stay text; three in four rows become an enum.
void columnDrafter::EnumFromGroups(DraftField& f, const columnInfo& c, const valueGroups& g) {
  if (g.groups.empty() || g.groups.size() > static_cast<size_t>(opt_.EnumMax)) return;
  uint64_t rows = 0;
  for (const auto& [v, n] : g.groups) {
    if (!EnumValueFits(v)) return;
    rows += n;
  }
  // Values that never repeat are names or codes, not a closed list.
  if (rows <= g.groups.size()) return;
  f.Type = ast::kEnum;
  f.CaseInsensitive = false;
  f.Values.clear();
  for (const auto& [v, n] : g.groups) f.Values.push_back(v);
  b_.Note(fmt::format("{}: {} distinct values in {} rows: enum", c.name, f.Values.size(), GroupDigits(rows)));
}

}  // namespace palimbra::draft

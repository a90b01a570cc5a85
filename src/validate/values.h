// Checks that decide whether a comparison's value fits the field it is
// compared with: kind, enum membership, numeric bounds, text length, list
// size and relative dates.
//
// The query-tree walk calls these for every comparison; scope handling calls
// them for every scope value that names a configured field, with a path such
// as "scope.tenant_id". Paths are always supplied by the caller; list
// elements are reported at "<path>.value[<i>]".
//
// None of them fails: values of unexpected shape (objects, nulls, lists where
// one value is expected) are findings like any other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ast/ast.h"
#include "config/accessors.h"
#include "config/records.h"
#include "json/value.h"
#include "validate/errors.h"

namespace palimbra::validate {

using config::ScalarTypeOf;

// The most values a list may hold whatever the policy says: a configuration
// may lift maxListLength, but every listed value is bound, echoed and
// explained one record at a time, so an unbounded list would take memory
// many times its bytes. Beyond it the list is list_too_long with this limit.
inline constexpr int64_t kMaxListItems = int64_t{1} << 20;

// Per-validation look-up sets for a field's enum values and operators.
// Configurations come with the request, so a field may list a million enum
// values or operators; without sets, 500 comparisons of 500 elements each
// would scan that list 250000 times. Short lists are searched directly.
class FieldSets {
 public:
  bool HasEnumValue(const config::Field& f, std::string_view value);
  bool AllowsOperator(const config::Field& f, std::string_view op);
  // The enum values joined with ", ", built once per field.
  const std::string& EnumList(const config::Field& f);

 private:
  struct Entry {
    std::optional<std::unordered_set<std::string_view>> values;
    std::optional<std::unordered_set<std::string_view>> ops;
    std::optional<std::string> enumText;
  };
  std::unordered_map<const config::Field*, Entry> entries_;
};

// One value compared with `field`, whose value type is `kind` (normally
// ScalarTypeOf(field)). An empty result means the value is acceptable.
std::vector<ValidationError> ValidateScalarValue(const config::Config& cfg, std::string_view path,
                                                 const config::Field& field, std::string_view kind,
                                                 const ast::Value& value);

// The list value of a list operator (in, notIn, between, containsAll,
// containsAny). Reads the node's operator and value; a node without a value
// is reported as a non-list.
std::vector<ValidationError> ValidateArrayValue(const config::Config& cfg, std::string_view path,
                                                const config::Field& field, std::string_view kind,
                                                const ast::Condition& node);

// The same, appending to a shared collector (stops early once it is full)
// and using shared look-up sets when given.
void ValidateScalarValue(Findings& out, const config::Config& cfg, std::string_view path, const config::Field& field,
                         std::string_view kind, const ast::Value& value, FieldSets* sets = nullptr);
void ValidateArrayValue(Findings& out, const config::Config& cfg, std::string_view path, const config::Field& field,
                        std::string_view kind, const ast::Condition& node, FieldSets* sets = nullptr);

// ---------------------------------------------------------------------------
// Building blocks, exposed for the checks above and their tests.

// A value labelled "relative_date": unit and amount on a date field, a
// kind mismatch on any other.
std::vector<ValidationError> validateRelativeDate(std::string_view path, const config::Field& field,
                                                  std::string_view kind, const ast::Value& value);
void validateRelativeDate(Findings& out, std::string_view path, const config::Field& field, std::string_view kind,
                          const ast::Value& value);

// Whether a single payload fits the kind; whether one list element does.
bool scalarKindOK(std::string_view kind, const ast::Value& value);
bool elementKindOK(std::string_view kind, const json::Value& elem);

// The phrase naming a payload in messages: "relative date", "null",
// "boolean true", "number 1e+06", "list", "date \"2024-05-01\"",
// "text \"12\"", or "kind \"...\"" for an object.
std::string describePayload(const ast::Value& value);

// value_out_of_bounds findings for a number outside the field's validators.
void checkNumericBounds(Findings& out, const config::Field& field, std::string_view path, double number);

}  // namespace palimbra::validate

// Findings of query-tree validation.
//
// Every finding carries a stable code, a path into the request and a
// one-line message; callers show them as response details and the repair
// loop feeds them back to the model, so their texts are part of the
// program's interface and must not drift.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure/error.h"
#include "json/value.h"
#include "mem/chunked_list.h"
#include "text/word_table.h"

namespace palimbra::validate {

// What a finding is about. The words are the stable codes that responses
// and the repair loop carry; everything else switches on the enumerator.
enum class Finding : uint8_t {
  MalformedAST,
  UnknownVersion,
  EntityMismatch,
  DuplicateField,
  UnknownField,
  FieldNotQueryable,
  FieldNotReturnable,
  FieldNotSortable,
  InvalidSortDirection,
  InvalidPaging,
  LimitTooLarge,
  FilterTooLarge,
  NestingTooDeep,
  UnknownOperator,
  InvalidArity,
  FieldNotFilterable,
  OperatorNotAllowed,
  FieldNotSearchable,
  ValueNotAllowed,
  ValueRequired,
  KindMismatch,
  ListTooLong,
  ValueOutOfDomain,
  ValueTooLong,
  ValueOutOfBounds,
  InvalidRelativeDate,
  RegexDenied,
  RegexNotAllowed,
  RegexPatternLong,
  RegexUnsafe,
};

inline constexpr std::array<std::string_view, 30> kFindingWords = {
    "malformed_ast",          "unknown_version",       "entity_mismatch",      "duplicate_field",
    "unknown_field",          "field_not_queryable",   "field_not_returnable", "field_not_sortable",
    "invalid_sort_direction", "invalid_paging",        "limit_too_large",      "filter_too_large",
    "nesting_too_deep",       "unknown_operator",      "invalid_arity",        "field_not_filterable",
    "operator_not_allowed",   "field_not_searchable",  "value_not_allowed",    "value_required",
    "kind_mismatch",          "list_too_long",         "value_out_of_domain",  "value_too_long",
    "value_out_of_bounds",    "invalid_relative_date", "regex_denied",         "regex_not_allowed",
    "regex_pattern_long",     "regex_unsafe"};

constexpr std::string_view Word(Finding f) { return kFindingWords[static_cast<size_t>(f)]; }

// The finding a code names, exactly; nullopt otherwise.
constexpr std::optional<Finding> ParseFinding(std::string_view w) { return text::ExactWord<Finding>(kFindingWords, w); }

// One finding.
struct ValidationError {
  Finding Code = Finding::MalformedAST;
  std::string Path;
  std::string Field;  // empty when no field is concerned
  std::string Message;
  std::vector<std::string> Suggestions;  // "did you mean" candidates, best first

  // "path: message", plus " (did you mean: a, b?)" when there are suggestions.
  std::string Error() const;
};

// Every finding of one validation, in walk order. Travels as the payload of
// a failure::Error (see ToError); never empty when it does.
struct ValidationErrors {
  std::vector<ValidationError> Errors;

  // The members' texts joined with "; ". Each finding is also reported on
  // its own (response details, the repair message's list), so a text that
  // would pass kMaxErrorTextBytes stops after the last whole finding that
  // fits and ends with "; and N more" instead of writing everything twice.
  std::string Error() const;
};

// Findings are whole in Error() up to this many bytes; one longer finding
// still comes first, whatever its length.
inline constexpr size_t kMaxErrorTextBytes = 65536;

// The error value that carries `errs`: its text is errs.Error().
failure::Error ToError(ValidationErrors errs);

// The JSON form of a finding: code, path, field (left out when empty),
// message, suggestions (left out when empty).
json::Value ToJSON(const ValidationError& e);

// Collects findings up to a size budget.
//
// Findings quote request texts and repeat configuration lists (enum values,
// operator lists), and a path grows with nesting, so a small hostile request
// can ask for gigabytes of messages: 500 list elements that each miss a
// 16 MB enum list, or deep comparisons with unlimited lists. Once the
// accumulated size reaches the budget, further findings are dropped and
// full() tells walkers to stop early. The finding that crosses the budget is
// kept, so a non-empty result never turns into an empty one. Sane trees stay
// orders of magnitude below the budget.
class Findings {
 public:
  // Bytes of path, field, message and suggestions, plus a fixed charge per
  // finding for its record and allocations, so that the budget is close to
  // the memory the findings hold and millions of tiny findings are bounded
  // too. The response copies each finding once more into its details, so a
  // full budget costs about twice this much; a request of a few megabytes
  // of unknown names then stays within a few times its own size.
  static constexpr size_t kDefaultBudget = size_t{8} << 20;
  // Charged as when a finding's code was a text of its own, so that the
  // budget cuts a hostile tree's findings where it always has.
  static constexpr size_t kPerFindingCharge = 4 * sizeof(std::string) + sizeof(std::vector<std::string>) + 64;

  explicit Findings(size_t budget = kDefaultBudget) : budget_(budget) {}

  // Appends e unless the budget is already spent.
  void Add(ValidationError e);
  // Shorthand for the common shape.
  void Add(Finding code, std::string path, std::string field, std::string message,
           std::vector<std::string> suggestions = {});

  bool full() const { return used_ >= budget_; }
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  const ValidationError& operator[](size_t i) const { return list_[i]; }
  std::vector<ValidationError> Take() {
    std::vector<ValidationError> out;
    list_.MoveInto(out);
    return out;
  }

 private:
  size_t budget_;
  size_t used_ = 0;
  // Chunked: a full budget is megabytes of records, which a doubling vector
  // would for a while hold one and a half times over.
  mem::ChunkedList<ValidationError> list_;
};

}  // namespace palimbra::validate

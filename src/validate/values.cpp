/*
 * Checks the value of one comparison against its field: first that its kind fits, then enum
 * membership, numeric bounds and text length. ValidateScalarValue and ValidateArrayValue are the
 * entry points; both add to the caller's Findings and share the small check functions, whose later
 * steps rely on the kind test having passed. FieldSets remembers, per field, the sets and joined
 * texts that are costly to build. The overloads at the end do the same work with a Findings of
 * their own and return its contents.
 */
#include "validate/values.h"

#include <fmt/format.h>

#include "text/number.h"
#include "text/quote.h"

namespace palimbra::validate {

namespace {

// Findings quote the request's own texts; a huge one is cut with its length
// so that each finding stays small.
std::string Quote(std::string_view s) { return text::QuoteClipped(s); }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// Rebuilt on each call, which happens just when a relative date has a bad unit.
std::string RelativeUnitList() {
  std::string out;
  for (size_t i = 0; i < ast::RelativeUnits.size(); ++i) {
    if (i) out += ", ";
    out += ast::RelativeUnits[i];
  }
  return out;
}

// The checks below take the finding's path as a function that builds it:
// only a finding needs its text, and a valid list of thousands of elements
// would otherwise format a path for each.
template <class PathOf>
void CheckEnumMember(Findings& out, FieldSets& sets, const config::Field& field, const PathOf& pathOf,
                     std::string_view text) {
  // A member returns before the path or the list of allowed values is asked for.
  if (sets.HasEnumValue(field, text)) return;
  out.Add(Finding::ValueOutOfDomain, std::string(pathOf()), field.Name,
          fmt::format("{} is not a valid value for {} (allowed: {})", Quote(text), Quote(field.Name),
                      sets.EnumList(field)));
}

// Lists up to this length are searched directly; a set costs more to build
// than a few comparisons.
constexpr size_t kDirectSearchMax = 16;

// The set holds views of the strings in items, so it is usable only while those strings stay alive
// and unmoved.
std::unordered_set<std::string_view> SetOf(const std::vector<std::string>& items) {
  std::unordered_set<std::string_view> set;
  set.reserve(items.size());
  for (const std::string& s : items) set.insert(s);
  return set;
}

}  // namespace

// A list of 16 values is searched directly; with 17, the first call builds a set and later calls
// reuse it. The cache is keyed by the address of f, so callers must pass the configuration's own
// field, not a temporary copy.
bool FieldSets::HasEnumValue(const config::Field& f, std::string_view value) {
  if (f.Extra->Values.size() <= kDirectSearchMax) return config::HasEnumValue(f, value);
  Entry& e = entries_[&f];
  if (!e.values) e.values = SetOf(f.Extra->Values);
  return e.values->contains(value);
}

// Works like HasEnumValue, with its own set in the same entry. An empty operator list takes the
// direct route too, so config::AllowsOperator decides what it means.
bool FieldSets::AllowsOperator(const config::Field& f, std::string_view op) {
  if (f.Extra->Operators.size() <= kDirectSearchMax) return config::AllowsOperator(f, op);
  Entry& e = entries_[&f];
  if (!e.ops) e.ops = SetOf(f.Extra->Operators);
  return e.ops->contains(op);
}

// Joined at the first request whatever the list's length, then reused, so a list with a thousand
// bad elements joins the allowed values once. The result refers into the cache and must not
// outlive this FieldSets.
const std::string& FieldSets::EnumList(const config::Field& f) {
  Entry& e = entries_[&f];
  if (!e.enumText) e.enumText = Join(f.Extra->Values);
  return *e.enumText;
}

// A value without a payload fits no kind. When this returns true, value.V may be dereferenced,
// which ValidateScalarValue relies on.
bool scalarKindOK(std::string_view kind, const ast::Value& value) {
  return value.V.has_value() && elementKindOK(kind, *value.V);
}

// For an enum this tests just that the element is a string; membership is a separate check. A date
// must be a string that also reads as a date. Null, lists and unknown kinds are refused.
bool elementKindOK(std::string_view kind, const json::Value& elem) {
  if (kind == ast::kString || kind == ast::kEnum) return elem.IsString();
  if (kind == ast::kNumber) return elem.IsNumber();
  if (kind == ast::kBoolean) return elem.IsBool();
  if (kind == ast::kDate) return elem.IsString() && ast::IsDateString(elem.str());
  return false;
}

// Words for the kind mismatch messages. A relative date is named from its Kind before the payload
// is looked at, and a missing payload reads the same as a JSON null. A string is called a date or
// a text by its form, whatever the field's type.
std::string describePayload(const ast::Value& value) {
  if (value.Kind == ast::kRelativeDate) return "relative date";
  if (!value.V || value.V->IsNull()) return "null";
  const json::Value& v = *value.V;
  switch (v.kind()) {
    case json::Kind::Bool:
      return v.AsBool() ? "boolean true" : "boolean false";
    case json::Kind::Number:
      return "number " + text::FormatG(v.AsDouble());
    case json::Kind::Array:
      return "list";
    case json::Kind::String:
      return (ast::IsDateString(v.str()) ? "date " : "text ") + Quote(v.str());
    default:
      return "kind " + Quote(value.Kind);
  }
}

// Both bounds are inclusive: with a minimum of 1 and a maximum of 10, the value 10 passes and 11
// is reported. A bound that is not set is not checked.
void checkNumericBounds(Findings& out, const config::Field& field, std::string_view path, double number) {
  if (!field.Extra->Validators) return;
  const config::FieldValidators& b = *field.Extra->Validators;
  if (b.Min && number < *b.Min) {
    out.Add(Finding::ValueOutOfBounds, std::string(path), field.Name,
            fmt::format("value {} is below minimum {}", text::FormatG(number), text::FormatG(*b.Min)));
  }
  if (b.Max && number > *b.Max) {
    out.Add(Finding::ValueOutOfBounds, std::string(path), field.Name,
            fmt::format("value {} is above maximum {}", text::FormatG(number), text::FormatG(*b.Max)));
  }
}

// value_too_long when a text exceeds the policy's length limit in bytes.
template <class PathOf>
void checkValueLength(Findings& out, const config::Config& cfg, const PathOf& pathOf, std::string_view fieldName,
                      std::string_view text) {
  const int64_t limit = config::EffectiveMaxValueLength(cfg.Policy);
  // Zero or less switches the check off. That test must come first: cast to unsigned, a negative
  // limit would turn into a huge one. With a limit of 5, a text of 5 bytes passes and one of 6 is
  // reported.
  if (limit <= 0 || text.size() <= static_cast<uint64_t>(limit)) return;
  out.Add(Finding::ValueTooLong, std::string(pathOf()), std::string(fieldName),
          fmt::format("value is {} characters, above the limit of {}", text.size(), limit));
}

// On a field that is not a date, the mismatch is the sole finding. Otherwise unit and amount are
// checked independently, and both can be reported.
void validateRelativeDate(Findings& out, std::string_view path, const config::Field& field, std::string_view kind,
                          const ast::Value& value) {
  if (kind != ast::kDate) {
    out.Add(Finding::KindMismatch, std::string(path), field.Name,
            fmt::format("value relative date is not compatible with field type {}", Quote(kind)));
    return;
  }
  if (!ast::IsRelativeUnit(value.Unit)) {
    out.Add(Finding::InvalidRelativeDate, std::string(path), field.Name,
            fmt::format("relative date unit {} is not one of: {}", Quote(value.Unit), RelativeUnitList()));
  }
  // Compares with both ends instead of taking the magnitude, which would overflow for the smallest
  // signed integer. The limit itself is allowed in either direction.
  if (value.Amount < -ast::kMaxRelativeAmount || value.Amount > ast::kMaxRelativeAmount) {
    out.Add(Finding::InvalidRelativeDate, std::string(path), field.Name,
            fmt::format("relative date amount {} is out of range (max magnitude {})", value.Amount,
                        ast::kMaxRelativeAmount));
  }
}

void ValidateScalarValue(Findings& out, const config::Config& cfg, std::string_view path, const config::Field& field,
                         std::string_view kind, const ast::Value& value, FieldSets* sets) {
  // Filled just when the caller passes no sets; fs then refers to it, so it has to live until the
  // function ends.
  std::optional<FieldSets> local;
  FieldSets& fs = sets != nullptr ? *sets : local.emplace();
  // Relative dates leave here because they are judged by Unit and Amount; the checks below read
  // the payload in V.
  if (value.Kind == ast::kRelativeDate) {
    validateRelativeDate(out, path, field, kind, value);
    return;
  }
  if (!scalarKindOK(kind, value)) {
    out.Add(Finding::KindMismatch, std::string(path), field.Name,
            fmt::format("value {} is not compatible with field type {}", describePayload(value), Quote(kind)));
    return;
  }
  const json::Value& v = *value.V;
  if (kind == ast::kEnum)
    CheckEnumMember(
        out, fs, field, [path] { return path; }, v.str());
  if (kind == ast::kNumber) checkNumericBounds(out, field, path, v.AsDouble());
  // Covers text, enum and date fields alike. An enum value that is both unlisted and too long
  // gives two findings.
  if (v.IsString())
    checkValueLength(
        out, cfg, [path] { return path; }, field.Name, v.str());
}

void ValidateArrayValue(Findings& out, const config::Config& cfg, std::string_view path, const config::Field& field,
                        std::string_view kind, const ast::Condition& node, FieldSets* sets) {
  std::optional<FieldSets> local;
  FieldSets& fs = sets != nullptr ? *sets : local.emplace();
  const std::string& op = node.Operator.Text();
  // The tests run from the outside in, each making the next dereference valid. describePayload
  // needs a value, so a comparison without one is called null here.
  if (!node.Value || !node.Value->V || !node.Value->V->IsArray()) {
    const std::string phrase = node.Value ? describePayload(*node.Value) : std::string("null");
    out.Add(Finding::KindMismatch, std::string(path), field.Name,
            fmt::format("operator {} expects an array value, got {}", Quote(op), phrase));
    return;
  }
  // Read the elements in place: lists may be huge and are never copied or
  // unpacked.
  const json::Value& list = *node.Value->V;
  const size_t n = list.size();
  // A wrong count does not return: the elements are still checked, so a between with three values
  // can also report a bad element. An empty between gets this finding and not the one below.
  if (node.Operator == ast::Operator::Between) {
    if (n != 2) {
      out.Add(Finding::InvalidArity, std::string(path), field.Name,
              fmt::format("between requires exactly 2 values, got {}", n));
    }
  } else if (n == 0) {
    out.Add(Finding::InvalidArity, std::string(path), field.Name,
            fmt::format("operator {} requires at least one value", Quote(op)));
  }
  // kMaxListItems is the ceiling in each case: a policy limit of zero or less, or one above it,
  // becomes kMaxListItems, while a smaller positive limit stands.
  int64_t limit = config::EffectiveMaxListLength(cfg.Policy);
  if (limit <= 0 || limit > kMaxListItems) limit = kMaxListItems;
  // Returns before any element is read, so an overlong list costs one finding however long it is.
  if (n > static_cast<uint64_t>(limit)) {
    out.Add(Finding::ListTooLong, std::string(path), field.Name,
            fmt::format("operator {} was given {} values, above the limit of {}", Quote(op), n, limit));
    return;
  }
  const auto elemPath = [&](size_t i) { return fmt::format("{}.value[{}]", path, i); };
  if (kind == ast::kNumber && list.PlainIntegerItems()) {
    // Numbers throughout, each the value of its literal: only bounds can
    // refuse one, read from the literal where it lies.
    if (!field.Extra->Validators) return;
    // Fullness is tested before the cursor moves, so no further element is read once the findings
    // are full.
    json::ItemCursor elems(list);
    json::ItemView e;
    while (!out.full() && elems.NextView(e)) checkNumericBounds(out, field, path, e.Number());
    return;
  }
  // The cursor and i must move together: Next() is called once at the top of each pass, before any
  // continue, or the paths would name the wrong element. The bound on i also keeps the cursor from
  // being read past the end.
  json::ItemCursor elems(list);
  for (size_t i = 0; i < n && !out.full(); ++i) {
    const json::Value& e = *elems.Next();
    // The rest of the pass reads e as the field's kind, so a mismatch skips to the next element;
    // the elements after it are still checked.
    if (!elementKindOK(kind, e)) {
      out.Add(Finding::KindMismatch, elemPath(i), field.Name, fmt::format("element {} is not a valid {}", i, kind));
      continue;
    }
    if (kind == ast::kEnum)
      CheckEnumMember(
          out, fs, field, [&] { return elemPath(i); }, e.str());
    if (kind == ast::kNumber) checkNumericBounds(out, field, path, e.AsDouble());
    if (e.IsString())
      checkValueLength(
          out, cfg, [&] { return elemPath(i); }, field.Name, e.str());
  }
}

// Passes no sets, so anything cached lasts for this one call.
std::vector<ValidationError> ValidateScalarValue(const config::Config& cfg, std::string_view path,
                                                 const config::Field& field, std::string_view kind,
                                                 const ast::Value& value) {
  Findings out;
  ValidateScalarValue(out, cfg, path, field, kind, value);
  return out.Take();
}

std::vector<ValidationError> ValidateArrayValue(const config::Config& cfg, std::string_view path,
                                                const config::Field& field, std::string_view kind,
                                                const ast::Condition& node) {
  Findings out;
  ValidateArrayValue(out, cfg, path, field, kind, node);
  return out.Take();
}

// Takes no configuration because a relative date is checked against fixed units and a fixed range,
// not against the policy.
std::vector<ValidationError> validateRelativeDate(std::string_view path, const config::Field& field,
                                                  std::string_view kind, const ast::Value& value) {
  Findings out;
  validateRelativeDate(out, path, field, kind, value);
  return out.Take();
}

}  // namespace palimbra::validate

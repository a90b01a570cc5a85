// Read-only lookups on a loaded configuration and its records. None can
// fail: unknown names and types fall back to neutral answers.

#include "config/accessors.h"

#include <algorithm>
#include <array>
#include <span>

#include "ast/ast.h"
#include "config/checks.h"
#include "text/casefold.h"

namespace palimbra::config {

namespace {

using ast::Operator;
using OpList = std::span<const Operator>;

// The order of each of these tables is also the order in which defaultOperatorsFor lists the
// words. Regex is in none of them, so a field takes it only through its own Operators list.
constexpr std::array kNumberOps = {Operator::Equals, Operator::NotEquals, Operator::Gt,       Operator::Lt,
                                   Operator::Gte,    Operator::Lte,       Operator::Between,  Operator::In,
                                   Operator::NotIn,  Operator::IsNull,    Operator::IsNotNull};
constexpr std::array kStringOps = {Operator::Equals,     Operator::NotEquals, Operator::Contains,
                                   Operator::StartsWith, Operator::EndsWith,  Operator::In,
                                   Operator::NotIn,      Operator::IsNull,    Operator::IsNotNull};
// Dates compare with Before and After where numbers use Gt and Lt, and have no NotEquals, In or
// NotIn by default.
constexpr std::array kDateOps = {Operator::Before, Operator::After,  Operator::Between,
                                 Operator::Equals, Operator::IsNull, Operator::IsNotNull};
constexpr std::array kEnumOps = {Operator::Equals, Operator::NotEquals, Operator::In,
                                 Operator::NotIn,  Operator::IsNull,    Operator::IsNotNull};
constexpr std::array kArrayOps = {Operator::Contains, Operator::ContainsAny, Operator::ContainsAll, Operator::IsNull,
                                  Operator::IsNotNull};
constexpr std::array kBooleanOps = {Operator::Equals, Operator::NotEquals, Operator::IsNull, Operator::IsNotNull};

// The returned span views one of the constant tables above, so it stays valid after the call. An
// unknown type gets an empty span, which leaves a field without its own list no operator at all.
OpList DefaultOps(std::string_view type) {
  if (type == ast::kNumber) return kNumberOps;
  if (type == ast::kString) return kStringOps;
  if (type == ast::kDate) return kDateOps;
  if (type == ast::kEnum) return kEnumOps;
  if (type == ast::kArray) return kArrayOps;
  if (type == ast::kBoolean) return kBooleanOps;
  return {};
}

}  // namespace

// --- top level -------------------------------------------------------------

const Field* FieldByName(const Config& cfg, std::string_view name) {
  // The index yields a position in cfg.Fields, so the returned pointer points into the
  // configuration and must not outlive it or a change to that list.
  auto at = cfg.fieldByName.Find(cfg.Fields, name);
  return at ? &cfg.Fields[*at] : nullptr;
}

bool IsKnownOperator(std::string_view op) { return ast::ParseOperator(op).has_value(); }

bool ValidFieldType(std::string_view type) {
  return std::find(kFieldTypeWords.begin(), kFieldTypeWords.end(), type) != kFieldTypeWords.end();
}

bool IsSQLBackend(std::string_view name) {
  auto b = ParseBackendName(name);
  // This calls the overload for the parsed name, not this function again; a name that does not
  // parse has already ended as false.
  return b && IsSQLBackend(*b);
}

bool IsElasticBackend(std::string_view name) {
  auto b = ParseBackendName(name);
  return b && IsElasticBackend(*b);
}

int64_t effectiveLimit(const Config& cfg, const ast::Query& q) {
  // A limit of 0 in the tree counts as given and does not fall back to the default.
  const int64_t limit = q.Limit ? *q.Limit : cfg.Defaults.Limit;
  // A bound is a promise about every query that runs, not only about trees
  // that ask for a limit: "no limit" (0), a default above the bound and a
  // tree that skipped validation all run with the bound instead.
  const int64_t max = cfg.Defaults.MaxLimit;
  // With a bound of 100, limits of 0, -5 and 500 all become 100, while 20 stays 20. Without a
  // positive bound the limit is returned as it is, 0 included.
  if (max > 0 && (limit <= 0 || limit > max)) return max;
  return limit;
}

int64_t effectiveOffset(const ast::Query& q) { return q.Offset.value_or(0); }

// --- fields ----------------------------------------------------------------

bool boolOr(const std::optional<bool>& flag, bool def) { return flag.value_or(def); }
bool EffectiveQueryable(const Field& f) { return boolOr(f.Queryable, true); }
bool EffectiveFilterable(const Field& f) { return boolOr(f.Filterable, true); }
bool EffectiveSearchable(const Field& f) { return boolOr(f.Searchable, f.Type == ast::kString); }
// The type decides only while the flag is unset: an explicit true makes even an array field
// sortable.
bool EffectiveSortable(const Field& f) { return boolOr(f.Sortable, f.Type != ast::kArray); }
bool EffectiveReturnable(const Field& f) { return boolOr(f.Returnable, true); }

std::vector<std::string> defaultOperatorsFor(std::string_view type) {
  OpList ops = DefaultOps(type);
  std::vector<std::string> words;
  words.reserve(ops.size());
  for (Operator op : ops) words.emplace_back(ast::Word(op));
  return words;
}

std::vector<std::string> EffectiveOperators(const Field& f) {
  // The field's own list replaces the defaults rather than adding to them, so a string field that
  // lists one operator loses the other eight.
  if (!f.Extra->Operators.empty()) return f.Extra->Operators;
  return defaultOperatorsFor(f.Type);
}

// Gives the answer of a search through EffectiveOperators without building the list of words. Both
// must choose between own list and defaults in the same way, or a listed operator could be
// refused.
bool AllowsOperator(const Field& f, std::string_view op) {
  if (!f.Extra->Operators.empty()) {
    // An own list is compared word by word, without parsing, so the spelling must match exactly.
    return std::find(f.Extra->Operators.begin(), f.Extra->Operators.end(), op) != f.Extra->Operators.end();
  }
  auto known = ast::ParseOperator(op);
  if (!known) return false;
  OpList ops = DefaultOps(f.Type);
  return std::find(ops.begin(), ops.end(), *known) != ops.end();
}

bool IsTextSearchOperator(std::string_view op) {
  auto known = ast::ParseOperator(op);
  if (!known) return false;
  switch (*known) {
    case Operator::Contains:
    case Operator::StartsWith:
    case Operator::EndsWith:
    case Operator::Regex:
      return true;
    default:
      return false;
  }
}

bool carriesStrings(const Field& f) {
  // Going through ScalarTypeOf makes an array of strings or enums count too, as does an array with
  // no ItemType.
  std::string_view t = ScalarTypeOf(f);
  return t == ast::kString || t == ast::kEnum;
}

bool HasEnumValue(const Field& f, std::string_view value) {
  return std::find(f.Extra->Values.begin(), f.Extra->Values.end(), value) != f.Extra->Values.end();
}

std::string PhysicalName(const Config& cfg, std::string_view field, BackendName backend) {
  return PhysicalName(FieldByName(cfg, field), field, backend);
}

std::string PhysicalName(const Field* f, std::string_view field, BackendName backend) {
  if (f != nullptr) {
    auto it = f->Extra->Mapping.find(std::string(Word(backend)));
    // An empty mapping entry counts as no entry, so the field name is used instead of an empty
    // physical name.
    if (it != f->Extra->Mapping.end() && !it->second.empty()) return it->second;
  }
  return std::string(field);
}

std::string ValueCaseFor(const Config& cfg, std::string_view field) {
  const Field* f = FieldByName(cfg, field);
  // The empty answer for an unknown name is one that ApplyCase treats as "leave unchanged", so the
  // result can be passed on without a check.
  return f == nullptr ? std::string() : f->Extra->ValueCase;
}

bool CaseInsensitiveFor(const Config& cfg, std::string_view field) {
  const Field* f = FieldByName(cfg, field);
  return f != nullptr && f->CaseInsensitive;
}

bool validValueCase(std::string_view vc) { return vc == kCaseLower || vc == kCaseUpper; }

std::string ApplyCase(std::string_view valueCase, std::string_view s) {
  if (valueCase == kCaseLower) return text::FullLower(s);
  // A full case mapping can change the length of the text, so the result may not match its input
  // byte for byte in position.
  if (valueCase == kCaseUpper) return text::FullUpper(s);
  return std::string(s);
}

json::Value ApplyCaseAny(std::string_view valueCase, const json::Value& v) {
  if (!v.IsString() || !validValueCase(valueCase)) return v;
  return json::Value::String(ApplyCase(valueCase, v.str()));
}

std::vector<json::Value> ApplyCaseElems(std::string_view valueCase, std::vector<json::Value> elems) {
  if (valueCase.empty()) return elems;
  for (json::Value& e : elems) {
    // Testing here as well keeps other values from being copied out and back by ApplyCaseAny.
    if (e.IsString()) e = ApplyCaseAny(valueCase, e);
  }
  return elems;
}

bool validDotPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    size_t end = dot == std::string_view::npos ? path.size() : dot;
    // After a trailing dot, start equals path.size(), which substr accepts and answers with an
    // empty segment. So "a." fails like ".a" and "a..b".
    std::string_view seg = path.substr(start, end - start);
    // Only a leading '$' is refused: "a.$b" fails and "a.b$" passes. A NUL byte is refused
    // anywhere in a segment.
    if (seg.empty() || seg[0] == '$' || seg.find('\0') != std::string_view::npos) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// --- back ends -------------------------------------------------------------

std::string Source(const BackendConfig& b) {
  // The order of this list is the precedence. Pointers are used because an initializer list of
  // strings would copy all four.
  for (const std::string* s : {&b.Table, &b.Collection, &b.Index, &b.Name}) {
    if (!s->empty()) return *s;
  }
  return {};
}

int elasticSourceCount(const BackendConfig& b) {
  // Routing counts by being present, whatever it holds, while the other three count only when
  // non-empty.
  return static_cast<int>(!b.Index.empty()) + static_cast<int>(!b.Indexes.empty()) +
         static_cast<int>(!b.Alias.empty()) + static_cast<int>(b.Routing.has_value());
}

bool ValidESIndexName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  // These three characters are refused only in first place: "logs-2024_a" passes and "_logs" does
  // not. Upper-case letters fail the test below.
  if (name[0] == '+' || name[0] == '-' || name[0] == '_') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '+';
  });
}

std::optional<ElemMatchPath> MongoElemMatch(const Config& cfg, std::string_view field) {
  const Field* f = FieldByName(cfg, field);
  if (f == nullptr || f->Extra->ElemMatch.empty()) return std::nullopt;
  auto it = f->Extra->Mapping.find(std::string(Word(BackendName::Mongo)));
  // The same choice as PhysicalName makes, kept as a view to avoid a copy; the two must stay in
  // step.
  std::string_view path =
      (it != f->Extra->Mapping.end() && !it->second.empty()) ? std::string_view(it->second) : f->Name;
  const std::string& arr = f->Extra->ElemMatch;
  // The size test comes first so that path[arr.size()] is in range and something follows the dot.
  // With ElemMatch "items", "items.sku" gives "sku", while "items." is too short and "itemsize"
  // has no dot at position 5.
  if (path.size() <= arr.size() + 1 || !path.starts_with(arr) || path[arr.size()] != '.') {
    return std::nullopt;
  }
  return ElemMatchPath{arr, std::string(path.substr(arr.size() + 1))};
}

std::optional<std::string> ExtractPatternToken(std::string_view pattern) {
  // Exactly one of each brace also means that both finds below succeed.
  if (std::count(pattern.begin(), pattern.end(), '{') != 1 || std::count(pattern.begin(), pattern.end(), '}') != 1) {
    return std::nullopt;
  }
  size_t open = pattern.find('{');
  size_t close = pattern.find('}');
  // Refuses an empty token, as in "{}", and braces in the wrong order, as in "}x{". For
  // "logs-{tenant}", open is 5 and close is 12, so six characters from position 6 are taken.
  if (close <= open + 1) return std::nullopt;
  return std::string(pattern.substr(open + 1, close - open - 1));
}

// --- policy ----------------------------------------------------------------

int64_t limitOr(int64_t value, int64_t def) {
  // Zero means unset and takes the default, while a negative setting becomes 0. With a default of
  // 500, 20 stays 20, 0 gives 500 and -1 gives 0.
  if (value > 0) return value;
  return value == 0 ? def : 0;
}
int64_t EffectiveMaxFilterNodes(const Policy& p) { return limitOr(p.MaxFilterNodes, 500); }
int64_t EffectiveMaxListLength(const Policy& p) { return limitOr(p.MaxListLength, 500); }
int64_t EffectiveMaxValueLength(const Policy& p) { return limitOr(p.MaxValueLength, 4096); }
int64_t EffectiveMaxRegexLength(const Policy& p) { return limitOr(p.MaxRegexLength, 256); }
int64_t EffectiveMaxSuggestCalls(const Policy& p) { return limitOr(p.MaxSuggestCalls, 10); }

std::string_view ScalarTypeOf(const Field& f) {
  // The result can be a view of the field's own ItemType, so it must not outlive the field.
  if (f.Type == ast::kArray) return f.Extra->ItemType.empty() ? ast::kString : std::string_view(f.Extra->ItemType);
  return f.Type;
}

}  // namespace palimbra::config

#include "scope/scope.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ast/ident.h"
#include "config/accessors.h"
#include "failure/identities.h"
#include "scope/internal.h"
#include "text/quote.h"
#include "text/space.h"
#include "text/utf8.h"
#include "validate/values.h"

namespace palimbra::scope {

namespace {

using failure::Error;
using failure::Fail;
using failure::Result;

// The type names shown for values that cannot be scope values. A request
// only carries JSON, so JSON's own words are the names a caller recognises.
constexpr std::string_view kTimestampType = "timestamp";

Error scopeError(std::string detail) {
  return failure::Wrap(fmt::format("{}: {}", failure::ErrInvalidScope.text, detail), Error(failure::ErrInvalidScope));
}

// Keys and values are the caller's texts; a huge one is cut with its length.
std::string Q(std::string_view s) { return text::QuoteClipped(s); }

bool blankString(std::string_view s) { return text::IsBlank(s); }

// Each text double-quoted, joined with ", ".
std::string quoteList(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    text::AppendQuoted(out, items[i]);
  }
  return out;
}

// One key of the scope and a view of its value, whichever form the scope
// came in.
using ValueRef = std::variant<const json::Value*, const text::Instant*, const std::vector<ScopeElem>*>;
struct Entry {
  std::string_view key;
  ValueRef value;
};

// A scalar converted for a filter, or why it could not be.
struct Converted {
  enum class Status { kOK, kUnsupported, kNotFinite };
  Status status = Status::kOK;
  std::string_view kind;       // kOK: "boolean", "number", "string" or "date"
  std::string_view type_name;  // kUnsupported: the value's type
  json::Value payload;
};

Converted unsupported(std::string_view type_name) {
  Converted c;
  c.status = Converted::Status::kUnsupported;
  c.type_name = type_name;
  return c;
}

Converted scopeScalarValue(const json::Value& v) {
  Converted c;
  switch (v.kind()) {
    case json::Kind::Bool:
      c.kind = ast::kBoolean;
      c.payload = json::Value::Bool(v.AsBool());
      return c;
    case json::Kind::Number: {
      const double d = v.AsDouble();
      // A literal beyond the double range reads as an infinity, which no
      // back end can compare against and JSON cannot carry back out.
      if (!std::isfinite(d)) {
        c.status = Converted::Status::kNotFinite;
        return c;
      }
      c.kind = ast::kNumber;
      c.payload = json::Value::Number(d);
      return c;
    }
    case json::Kind::String:
      c.kind = ast::kString;
      c.payload = v;  // shares a long text with the caller's scope
      return c;
    default:
      return unsupported(json::KindName(v.kind()));
  }
}

Converted scopeScalarValue(const text::Instant& t) {
  Converted c;
  c.kind = ast::kDate;
  c.payload = json::Value::String(text::FormatRFC3339(t));
  return c;
}

// The field's value type; for an array field the type of its elements.
std::string_view scopeElemType(const config::Field& f) { return validate::ScalarTypeOf(f); }

// A text value on a date or enum field is meant as that field's kind.
std::string_view coerceKind(std::string_view kind, const config::Field* f) {
  if (f == nullptr || kind != ast::kString) return kind;
  const std::string_view t = scopeElemType(*f);
  if (t == ast::kDate) return ast::kDate;
  if (t == ast::kEnum) return ast::kEnum;
  return kind;
}

bool isArrayField(const config::Field* f) { return f != nullptr && f->Type == ast::kArray; }

Result<ScopeFilter> makeFilter(std::string_view name, ast::Operator op, ast::Value value, const config::Field* f,
                               const config::Config& cfg) {
  ScopeFilter sf;
  sf.Field = std::string(name);
  sf.Operator = op;
  sf.Value = std::move(value);
  sf.Declared = f != nullptr;
  if (f != nullptr) {
    if (std::optional<std::string> problems = checkScopeAgainstConfig(cfg, *f, scopeElemType(*f), sf); problems) {
      return Fail(scopeError(std::move(*problems)));
    }
  }
  return sf;
}

template <class Scalar>
Result<ScopeFilter> scopeScalarFilter(std::string_view name, const Scalar& v, const config::Field* f,
                                      const config::Config& cfg) {
  Converted c = scopeScalarValue(v);
  if (c.status == Converted::Status::kUnsupported) {
    return Fail(scopeError(
        fmt::format("field {} has unsupported value type {}; use a string, number, bool, {}, or a slice of those",
                    Q(name), c.type_name, kTimestampType)));
  }
  if (c.status == Converted::Status::kNotFinite) {
    return Fail(scopeError(
        fmt::format("field {} has a number outside the range of a 64-bit float; pass a finite number", Q(name))));
  }
  if (c.kind == ast::kString && blankString(c.payload.str())) {
    return Fail(
        scopeError(fmt::format("field {} has an empty value; a scope value must not be blank (omit the key to skip the "
                               "filter, or pass a real value)",
                               Q(name))));
  }
  ast::Value value;
  value.Kind = std::string(coerceKind(c.kind, f));
  value.V = std::move(c.payload);
  const ast::Operator op = isArrayField(f) ? ast::Operator::Contains : ast::Operator::Equals;
  return makeFilter(name, op, std::move(value), f, cfg);
}

// The elements of a scope list, read in order: a list built in code, or a
// JSON array read through a cursor so that a long packed list is never
// unpacked.
class Elems {
 public:
  explicit Elems(const std::vector<ScopeElem>& list) : list_(&list), n_(list.size()) {}
  explicit Elems(const json::Value& array) : cursor_(std::in_place, array), n_(array.size()) {}
  size_t size() const { return n_; }
  // Each call gives the next element, until size() have been given; it stays
  // valid until the next call.
  std::variant<const json::Value*, const text::Instant*> Next() {
    if (list_ == nullptr) return cursor_->Next();
    const ScopeElem& e = (*list_)[i_++];
    if (const auto* t = std::get_if<text::Instant>(&e)) return t;
    return &std::get<json::Value>(e);
  }

 private:
  const std::vector<ScopeElem>* list_ = nullptr;
  std::optional<json::ItemCursor> cursor_;
  size_t n_;
  size_t i_ = 0;
};

Result<ScopeFilter> scopeListFilter(std::string_view name, Elems elems, const config::Field* f,
                                    const config::Config& cfg) {
  if (elems.size() == 0) {
    return Fail(
        scopeError(fmt::format("field {} has an empty list; a list must hold at least one value (omit the key to skip "
                               "the filter)",
                               Q(name))));
  }
  // A declared key's list is held to maxListLength by the value check. A key
  // that names no configured field is not checked, so without a bound its
  // list would be converted, bound and written out whatever its length; it
  // gets the larger of a positive maxListLength and kMaxUndeclaredList, but
  // never more than any list may hold whatever the policy says.
  if (f == nullptr) {
    const int64_t policy = config::EffectiveMaxListLength(cfg.Policy);
    const size_t limit = std::min(std::max<size_t>(kMaxUndeclaredList, policy > 0 ? static_cast<size_t>(policy) : 0),
                                  static_cast<size_t>(validate::kMaxListItems));
    if (elems.size() > limit) {
      return Fail(
          scopeError(fmt::format("field {} has {} values, above the limit of {} for a key that names no "
                                 "configured field",
                                 Q(name), elems.size(), limit)));
    }
  }
  // Built with PushCompact: a number keeps its literal (read as the same
  // double) so that a long list of them stays packed until it is checked.
  json::Value list = json::Value::Array();
  for (size_t i = 0; i < elems.size(); ++i) {
    const auto elem = elems.Next();
    Converted c = std::visit([](const auto* e) { return scopeScalarValue(*e); }, elem);
    if (c.status == Converted::Status::kUnsupported) {
      return Fail(
          scopeError(fmt::format("field {} element {} has unsupported value type {}; list elements must be strings, "
                                 "numbers, bools, or {}s",
                                 Q(name), i, c.type_name, kTimestampType)));
    }
    if (c.status == Converted::Status::kNotFinite) {
      return Fail(
          scopeError(fmt::format("field {} element {} is a number outside the range of a 64-bit float; pass a finite "
                                 "number",
                                 Q(name), i)));
    }
    if (c.kind == ast::kString && blankString(c.payload.str())) {
      return Fail(scopeError(
          fmt::format("field {} element {} is empty; a scope value must not be blank (remove the element, or "
                      "pass a real value)",
                      Q(name), i)));
    }
    const auto* read = std::get_if<const json::Value*>(&elem);
    list.PushCompact(read != nullptr && (*read)->IsNumber() ? **read : std::move(c.payload));
  }
  ast::Value value;
  value.Kind = std::string(ast::kArray);
  value.V = std::move(list);
  const ast::Operator op = isArrayField(f) ? ast::Operator::ContainsAny : ast::Operator::In;
  return makeFilter(name, op, std::move(value), f, cfg);
}

Result<ScopeFilter> scopeFilterFor(std::string_view name, const ValueRef& value, const config::Config& cfg) {
  const config::Field* f = config::FieldByName(cfg, name);
  if (const auto* list = std::get_if<const std::vector<ScopeElem>*>(&value)) {
    return scopeListFilter(name, Elems(**list), f, cfg);
  }
  if (const auto* t = std::get_if<const text::Instant*>(&value)) {
    return scopeScalarFilter(name, **t, f, cfg);
  }
  const json::Value& v = *std::get<const json::Value*>(value);
  if (v.IsNull()) {
    return Fail(scopeError(
        fmt::format("field {} has a nil value; omit the key to skip the filter, or pass an explicit value", Q(name))));
  }
  if (v.IsArray()) return scopeListFilter(name, Elems(v), f, cfg);
  return scopeScalarFilter(name, v, f, cfg);
}

failure::Status checkRequired(const std::vector<Entry>& entries, const config::Config& cfg) {
  const config::ScopeKeys req = config::RequiredScopeKeys(cfg.Policy);
  if (!req.Required) return {};
  std::vector<std::string_view> provided;
  for (const Entry& e : entries) {
    const std::string_view t = text::TrimSpace(e.key);
    if (!t.empty()) provided.push_back(t);
  }
  if (!req.Keys.empty()) {
    std::vector<std::string_view> missing;
    for (const std::string& k : req.Keys) {
      if (std::find(provided.begin(), provided.end(), k) == provided.end()) missing.push_back(k);
    }
    if (!missing.empty()) {
      return Fail(
          scopeError(fmt::format("this config requires scope key(s) {}, which the scope did not provide; pass a value "
                                 "for each",
                                 quoteList(missing))));
    }
    return {};
  }
  if (provided.empty()) {
    return Fail(
        scopeError("this config requires a scope, but none was passed; pass the caller's tenant/user "
                   "predicate as the scope argument"));
  }
  return {};
}

// `entries` are in ascending byte order of their keys, each key once.
Result<std::vector<ScopeFilter>> normalizeEntries(const std::vector<Entry>& entries, const config::Config& cfg) {
  if (auto s = checkRequired(entries, cfg); !s) return Fail(s.error());
  std::vector<ScopeFilter> filters;
  if (entries.empty()) return filters;
  filters.reserve(entries.size());
  // Keys are distinct as given, so two can name one field only when one of
  // them has space around it; only then are the trimmed keys tracked.
  const bool anyTrimmed = std::any_of(entries.begin(), entries.end(),
                                      [](const Entry& e) { return text::TrimSpace(e.key).size() != e.key.size(); });
  std::unordered_map<std::string_view, std::string_view> seen;  // trimmed -> key as given
  for (const Entry& e : entries) {
    const std::string_view t = text::TrimSpace(e.key);
    if (t.empty()) return Fail(scopeError("a scope key is empty; every key must name a field"));
    if (!ast::ValidIdentPath(t)) {
      return Fail(
          scopeError(fmt::format("key {} is not a valid field name; a scope key must be one or more dot-separated "
                                 "identifiers (letters, digits and underscores, not starting with a digit)",
                                 Q(e.key))));
    }
    if (anyTrimmed) {
      if (auto it = seen.find(t); it != seen.end()) {
        return Fail(
            scopeError(fmt::format("keys {} and {} both name field {}; remove one", Q(it->second), Q(e.key), Q(t))));
      }
      seen.emplace(t, e.key);
    }
    Result<ScopeFilter> f = scopeFilterFor(t, e.value, cfg);
    if (!f) return Fail(f.error());
    filters.push_back(std::move(*f));
  }
  return filters;
}

}  // namespace

Result<std::vector<ScopeFilter>> Normalize(const json::Value& scope, const config::Config& cfg) {
  if (!scope.IsNull() && !scope.IsObject()) {
    return Fail(scopeError(fmt::format("the scope must be an object that maps field names to values, got {}",
                                       json::KindName(scope.kind()))));
  }
  // As for any JSON object read into a map: the last repeat of a key wins,
  // and keys are taken in ascending byte order. Sorted in one vector (24
  // bytes an entry) rather than put in a tree of nodes: a scope may have
  // tens of thousands of keys.
  std::vector<Entry> entries;
  entries.reserve(scope.members().size());
  for (const json::Member& m : scope.members()) entries.push_back({m.first, &m.second});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // Of a run of equal keys the last written, which the stable sort leaves last.
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    entries[kept++] = entries[i];
  }
  entries.resize(kept);
  return normalizeEntries(entries, cfg);
}

Result<std::vector<ScopeFilter>> Normalize(const Scope& scope, const config::Config& cfg) {
  std::vector<Entry> entries;
  entries.reserve(scope.size());
  for (const auto& [k, v] : scope) {
    ValueRef ref = std::visit([](const auto& x) -> ValueRef { return &x; }, v);
    entries.push_back({k, ref});
  }
  return normalizeEntries(entries, cfg);
}

ast::Query Apply(const ast::Query& query, std::span<const ScopeFilter> filters) {
  if (filters.empty()) return query;
  std::vector<ast::ConditionPtr> nodes;
  nodes.reserve(filters.size() + 1);
  for (const ScopeFilter& f : filters) {
    auto n = std::make_shared<ast::Condition>();
    n->Type = std::string(ast::kComparison);
    n->Field = f.Field;
    n->Operator = f.Operator;
    n->Value = f.Value;
    n->Scoped = true;
    nodes.push_back(std::move(n));
  }
  if (const ast::ConditionPtr& filter = query.Filter; filter != nullptr) {
    if (filter->Type == ast::kLogical && filter->Op == ast::kAnd && !filter->Children.empty()) {
      nodes.insert(nodes.end(), filter->Children.begin(), filter->Children.end());
    } else {
      nodes.push_back(filter);
    }
  }
  ast::Query out = query;
  if (nodes.size() == 1) {
    out.Filter = std::move(nodes.front());
  } else {
    auto and_node = std::make_shared<ast::Condition>();
    and_node->Type = std::string(ast::kLogical);
    and_node->Op = std::string(ast::kAnd);
    and_node->Children = std::move(nodes);
    out.Filter = std::move(and_node);
  }
  return out;
}

std::vector<std::string> Keys(const std::vector<ScopeFilter>& filters) {
  std::vector<std::string> keys;
  keys.reserve(filters.size());
  for (const ScopeFilter& f : filters) keys.push_back(f.Field);
  return keys;
}

failure::Status WriteJSON(json::Writer& w, const ScopeFilter& f) {
  w.BeginObject();
  w.Key("field");
  w.String(f.Field);
  w.Key("operator");
  w.String(f.Operator.Text());
  w.Key("value");
  if (auto s = ast::WriteJSON(w, f.Value); !s) return s;
  w.Key("declared");
  w.Bool(f.Declared);
  w.EndObject();
  return {};
}

json::Value ToJSON(const ScopeFilter& f) {
  json::Value o = json::Value::Object();
  o.Add("field", json::Value::String(f.Field));
  o.Add("operator", json::Value::String(f.Operator.Text()));
  o.Add("value", ast::ToJSON(f.Value));
  o.Add("declared", json::Value::Bool(f.Declared));
  return o;
}

}  // namespace palimbra::scope

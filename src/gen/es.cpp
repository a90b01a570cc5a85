#include "gen/es.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "gen/es_index.h"
#include "gen/projection.h"
#include "gen/values.h"
#include "gen/valuetype.h"
#include "text/quote.h"
#include "text/time.h"

namespace palimbra::gen {

std::string esEscapeWildcard(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '*' || ch == '?') out += '\\';
    out += ch;
  }
  return out;
}

namespace {

using failure::Errorf;
using failure::Fail;
using failure::Status;
using json::Value;
template <class T>
using Res = failure::Result<T>;

// The word of value-conversion messages, shared by both back ends.
constexpr std::string_view kValueWord = "elasticsearch/opensearch";

std::string Q(std::string_view s) { return text::Quote(s); }

Value doc(std::string key, Value v) {
  Value m = Value::Map();
  m.Add(std::move(key), std::move(v));
  return m;
}

Value doc(std::string k1, Value v1, std::string k2, Value v2) {
  Value m = Value::Map();
  m.Add(std::move(k1), std::move(v1));
  m.Add(std::move(k2), std::move(v2));
  return m;
}

Value list(std::vector<Value> items) { return Value::Array(std::move(items)); }

Value one(Value v) {
  std::vector<Value> items;
  items.push_back(std::move(v));
  return Value::Array(std::move(items));
}

Value boolQuery(Value body) { return doc("bool", std::move(body)); }

bool equalsFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The query of a nested object: one key "nested" holding a path text and a
// query document.
struct nestedParts {
  const std::string* path;
  const Value* query;
};

std::optional<nestedParts> asNested(const Value& q) {
  if (!q.is_object() || q.members().size() != 1 || q.members()[0].first != "nested") return std::nullopt;
  const Value& inner = q.members()[0].second;
  if (!inner.is_object()) return std::nullopt;
  const Value* path = inner.Find("path");
  const Value* query = inner.Find("query");
  if (path == nullptr || !path->is_string() || query == nullptr || !query->is_object()) return std::nullopt;
  return nestedParts{&path->str(), query};
}

Value nestedQuery(std::string path, Value query) {
  return doc("nested", doc("path", Value::String(std::move(path)), "query", std::move(query)));
}

// An AND must find one nested object that satisfies all of its conditions
// on that object's path, so they are combined into one nested query.
std::vector<Value> foldNested(std::vector<Value> queries) {
  std::map<std::string, std::vector<size_t>, std::less<>> byPath;
  std::vector<std::optional<nestedParts>> parts;
  parts.reserve(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    parts.push_back(asNested(queries[i]));
    if (parts.back()) byPath[*parts.back()->path].push_back(i);
  }
  if (byPath.empty()) return queries;
  std::vector<Value> out;
  out.reserve(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    if (!parts[i]) {
      out.push_back(std::move(queries[i]));
      continue;
    }
    const std::vector<size_t>& same = byPath.find(*parts[i]->path)->second;
    if (same.front() != i) continue;
    if (same.size() == 1) {
      out.push_back(std::move(queries[i]));
      continue;
    }
    std::vector<Value> inner;
    inner.reserve(same.size());
    for (size_t k : same) inner.push_back(*parts[k]->query);
    out.push_back(nestedQuery(*parts[i]->path, boolQuery(doc("filter", list(std::move(inner))))));
  }
  return out;
}

class esBuilder {
 public:
  esBuilder(std::string_view backend, const config::Config& cfg, text::Instant now)
      : b_(backend), cfg_(cfg), now_(now) {}

  // esExactPath: the keyword sub-field where one is configured.
  std::string exactPath(std::string_view field) const {
    if (const config::Field* f = config::FieldByName(cfg_, field)) {
      if (auto it = f->Extra->KeywordMapping.find(b_); it != f->Extra->KeywordMapping.end() && !it->second.empty()) {
        return it->second;
      }
    }
    return config::PhysicalName(cfg_, field, b_);
  }

  // esTextPath: the analysed field itself.
  std::string textPath(std::string_view field) const { return config::PhysicalName(cfg_, field, b_); }

  // esCondition over the whole filter. Logical nodes are walked with an
  // explicit stack: trees built in code have no depth limit, and no depth
  // may overflow the call stack. Children are converted in emission order
  // and the first error met is the result, as a recursive walk would give.
  Res<Value> condition(const ast::Condition& root) {
    std::vector<frame> stack;
    std::optional<Value> result;
    auto deliver = [&](Value q) {
      if (stack.empty())
        result = std::move(q);
      else
        stack.back().done.push_back(std::move(q));
    };
    if (auto st = enter(root, stack, deliver); !st) return Fail(st.error());
    while (!stack.empty()) {
      frame& f = stack.back();
      if (f.next == f.children.size()) {
        auto q = finish(f);
        if (!q) return Fail(q.error());
        stack.pop_back();
        deliver(std::move(*q));
        continue;
      }
      const ast::Condition& child = *f.children[f.next++];
      // `f` may dangle once enter() pushes.
      if (auto st = enter(child, stack, deliver); !st) return Fail(st.error());
    }
    return std::move(*result);
  }

 private:
  struct frame {
    const ast::Condition* node;
    std::vector<ast::ConditionPtr> children;  // in emission order
    size_t next = 0;
    std::vector<Value> done;
  };

  template <class Deliver>
  Status enter(const ast::Condition& node, std::vector<frame>& stack, Deliver& deliver) {
    if (node.Type == ast::kComparison) {
      auto q = comparisonWrapped(node);
      if (!q) return Fail(q.error());
      deliver(std::move(*q));
      return {};
    }
    if (node.Type != ast::kLogical) return Fail(Errorf("{}: unknown condition type {}", b_, Q(node.Type)));
    if (node.Children.empty()) return Fail(Errorf("{}: logical {} has no children", b_, Q(node.Op)));
    if (node.Op == ast::kNot && node.Children.size() != 1) {
      return Fail(Errorf("{}: NOT must have exactly one child, got {}", b_, node.Children.size()));
    }
    for (const ast::ConditionPtr& c : node.Children) {
      if (c == nullptr) return Fail(Errorf("{}: logical {} has a nil child", b_, Q(node.Op)));
    }
    stack.push_back(frame{&node, orderedChildren(cfg_, node.Children), 0, {}});
    return {};
  }

  Res<Value> finish(frame& f) {
    const ast::Condition& node = *f.node;
    if (node.Op == ast::kAnd) return boolQuery(doc("filter", list(foldNested(std::move(f.done)))));
    if (node.Op == ast::kOr) {
      return boolQuery(doc("minimum_should_match", Value::Int(1), "should", list(std::move(f.done))));
    }
    if (node.Op == ast::kNot) {
      Value body = doc("must_not", list(std::move(f.done)));
      if (auto guard = existenceGuard(*node.Children.front())) body.Add("filter", one(std::move(*guard)));
      return boolQuery(std::move(body));
    }
    return Fail(Errorf("{}: unknown logical operator {}", b_, Q(node.Op)));
  }

  Value exists(std::string_view field) const { return doc("exists", doc("field", Value::String(exactPath(field)))); }

  // esExistenceGuard: a NOT over a plain comparison also demands that the
  // field exists, so documents without it are not matched by the negation.
  // Inside a nested object the nested query itself decides that.
  std::optional<Value> existenceGuard(const ast::Condition& child) const {
    if (child.Type != ast::kComparison || ast::IsNullOperator(std::string_view(child.Operator))) return std::nullopt;
    const config::Field* f = config::FieldByName(cfg_, child.Field);
    if (f != nullptr && !f->Extra->NestedPath.empty()) return std::nullopt;
    return exists(child.Field);
  }

  Res<Value> comparisonWrapped(const ast::Condition& node) {
    auto q = comparison(node);
    if (!q) return q;
    const config::Field* f = config::FieldByName(cfg_, node.Field);
    if (f != nullptr && !f->Extra->NestedPath.empty()) return nestedQuery(f->Extra->NestedPath, std::move(*q));
    return q;
  }

  // Per-comparison settings.
  struct cmp {
    std::string type;  // effective scalar type
    std::string vc;    // value case
    bool ci = false;   // case-insensitive matching
    std::string x;     // exact path
  };

  Value term(const cmp& c, Value v) const {
    if (!c.ci) return doc("term", doc(c.x, std::move(v)));
    return doc("term", doc(c.x, doc("case_insensitive", Value::Bool(true), "value", std::move(v))));
  }

  Value terms(const cmp& c, std::vector<Value> elems) const {
    if (!c.ci) return doc("terms", doc(c.x, list(std::move(elems))));
    std::vector<Value> should;
    should.reserve(elems.size());
    for (Value& e : elems) should.push_back(term(c, std::move(e)));
    return boolQuery(doc("minimum_should_match", Value::Int(1), "should", list(std::move(should))));
  }

  // A value query with the case-insensitive flag where it applies.
  Value valueQuery(std::string kind, const cmp& c, std::string value) const {
    Value inner = doc("value", Value::String(std::move(value)));
    if (c.ci) inner.Add("case_insensitive", Value::Bool(true));
    return doc(std::move(kind), doc(c.x, std::move(inner)));
  }

  Value range(const cmp& c, std::string op, Value v) const {
    return doc("range", doc(c.x, doc(std::move(op), std::move(v))));
  }

  Res<Value> comparison(const ast::Condition& node) {
    cmp c;
    c.type = CondScalarType(cfg_, node);
    c.vc = config::ValueCaseFor(cfg_, node.Field);
    const config::Field* f = config::FieldByName(cfg_, node.Field);
    c.ci = c.type == ast::kString && f != nullptr && f->CaseInsensitive;
    c.x = exactPath(node.Field);
    const std::string_view word = node.Operator;
    const auto& v = node.Value;
    auto op = node.Operator.Known();
    if (!op) return Fail(Errorf("{}: unsupported operator {}", b_, Q(word)));

    switch (*op) {
      case ast::Operator::Equals:
      case ast::Operator::NotEquals: {
        auto val = value(v, c);
        if (!val) return Fail(val.error());
        Value t = term(c, std::move(*val));
        if (*op == ast::Operator::Equals) return t;
        return boolQuery(doc("filter", one(exists(node.Field)), "must_not", one(std::move(t))));
      }
      case ast::Operator::Gt:
      case ast::Operator::Gte:
      case ast::Operator::Lt:
      case ast::Operator::Lte:
      case ast::Operator::After:
      case ast::Operator::Before: {
        auto val = value(v, c);
        if (!val) return Fail(val.error());
        // after and before include the day they name.
        std::string rop = *op == ast::Operator::After    ? "gte"
                          : *op == ast::Operator::Before ? "lte"
                                                         : std::string(word);
        return range(c, std::move(rop), std::move(*val));
      }
      case ast::Operator::Between: {
        auto l = elems(word, v, 2, c);
        if (!l) return Fail(l.error());
        return doc("range", doc(c.x, doc("gte", std::move((*l)[0]), "lte", std::move((*l)[1]))));
      }
      case ast::Operator::In:
      case ast::Operator::NotIn:
      case ast::Operator::ContainsAny: {
        auto l = elems(word, v, 0, c);
        if (!l) return Fail(l.error());
        Value t = terms(c, std::move(*l));
        if (*op != ast::Operator::NotIn) return t;
        return boolQuery(doc("filter", one(exists(node.Field)), "must_not", one(std::move(t))));
      }
      case ast::Operator::ContainsAll: {
        auto l = elems(word, v, 0, c);
        if (!l) return Fail(l.error());
        std::vector<Value> all;
        all.reserve(l->size());
        for (Value& e : *l) all.push_back(term(c, std::move(e)));
        return boolQuery(doc("filter", list(std::move(all))));
      }
      case ast::Operator::Contains: {
        if (f != nullptr && f->Type == ast::kArray) {
          auto val = value(v, c);
          if (!val) return Fail(val.error());
          return term(c, std::move(*val));
        }
        auto s = textValue(word, v);
        if (!s) return Fail(s.error());
        return doc("match", doc(textPath(node.Field), Value::String(config::ApplyCase(c.vc, *s))));
      }
      case ast::Operator::StartsWith:
      case ast::Operator::EndsWith:
      case ast::Operator::Regex: {
        auto s = textValue(word, v);
        if (!s) return Fail(s.error());
        if (*op == ast::Operator::StartsWith) return valueQuery("prefix", c, config::ApplyCase(c.vc, *s));
        if (*op == ast::Operator::EndsWith) {
          return valueQuery("wildcard", c, "*" + esEscapeWildcard(config::ApplyCase(c.vc, *s)));
        }
        return valueQuery("regexp", c, std::move(*s));
      }
      case ast::Operator::IsNull:
        return boolQuery(doc("must_not", one(exists(node.Field))));
      case ast::Operator::IsNotNull:
        return exists(node.Field);
    }
    return Fail(Errorf("{}: unsupported operator {}", b_, Q(word)));
  }

  // esString
  Res<std::string> textValue(std::string_view op, const std::optional<ast::Value>& v) const {
    if (!v) return Fail(Errorf("{}: operator {} requires a value", kValueWord, Q(op)));
    auto [s, ok] = v->AsString();
    if (!ok) return Fail(Errorf("{}: operator {} requires a string value", kValueWord, Q(op)));
    return s;
  }

  // esValue
  Res<Value> value(const std::optional<ast::Value>& v, const cmp& c) const {
    if (!v) return Fail(Errorf("{}: predicate requires a value", kValueWord));
    if (v->Kind == ast::kRelativeDate) {
      auto txt = RelativeDateText(kValueWord, *v, now_, true);
      if (!txt) return Fail(txt.error());
      return Value::String(std::move(*txt));
    }
    if (c.type == ast::kNumber) {
      auto [n, ok] = v->AsFloat();
      // JSON cannot carry it and neither server compares with it.
      if (!std::isfinite(n)) return Fail(Errorf("{}: number value is not finite", kValueWord));
      return Value::Number(n);
    }
    if (c.type == ast::kBoolean) return Value::Bool(v->AsBool().first);
    if (c.type == ast::kDate) return Value::String(WholeSecondUTCText(v->AsString().first));
    return Value::String(config::ApplyCase(c.vc, v->AsString().first));
  }

  // esElems: only scalars can be list elements; date texts become
  // whole-second UTC timestamps, other texts take the value case.
  Res<std::vector<Value>> elems(std::string_view op, const std::optional<ast::Value>& v, size_t count,
                                const cmp& c) const {
    auto items = ListElements(b_, op, v, count, c.vc, "");
    if (!items) return items;
    if (c.type == ast::kDate) {
      for (Value& e : *items) {
        if (e.is_string()) e = Value::String(WholeSecondUTCText(e.str()));
      }
    }
    return items;
  }

  std::string b_;
  const config::Config& cfg_;
  const text::Instant now_;
};

// projectionFields: nothing when every field may be returned.
Res<std::optional<std::vector<std::string>>> projection(std::string_view b, const ast::Query& q,
                                                        const config::Config& cfg, const esBuilder& eb) {
  auto names = ProjectedNames(b, q, cfg);
  if (!names) return Fail(names.error());
  if (!*names) return std::nullopt;
  std::vector<std::string> out;
  out.reserve((*names)->size());
  for (std::string_view n : **names) out.push_back(eb.textPath(n));
  return out;
}

}  // namespace

Res<Result> generateES(std::string_view backend, const ast::Query& query, const config::Config& cfg,
                       const GenOptions& opts) {
  const text::Instant now = opts.now();
  auto idx = resolveESIndex(query, cfg, backend, now);
  if (!idx) return Fail(idx.error());
  if (idx->Indexes.empty()) return Fail(Errorf("generate {}: resolved no index to search", backend));

  esBuilder eb(backend, cfg, now);
  Value out = Value::Map();
  out.Add("method", Value::String("GET"));
  std::vector<Value> index;
  std::string path = "/";
  for (size_t i = 0; i < idx->Indexes.size(); ++i) {
    if (i > 0) path += ',';
    path += idx->Indexes[i];
    index.push_back(Value::String(idx->Indexes[i]));
  }
  path += "/_search";
  out.Add("index", list(std::move(index)));
  out.Add("path", Value::String(std::move(path)));
  out.Add("sourceType", Value::String(idx->SourceType));

  if (query.Filter == nullptr) {
    out.Add("query", doc("match_all", Value::Map()));
  } else {
    auto q = eb.condition(*query.Filter);
    if (!q) return Fail(q.error());
    out.Add("query", std::move(*q));
  }

  auto source = projection(backend, query, cfg, eb);
  if (!source) return Fail(source.error());
  if (*source) {
    std::vector<Value> names;
    for (std::string& n : **source) names.push_back(Value::String(std::move(n)));
    out.Add("_source", list(std::move(names)));
  }

  if (!query.Sort.empty()) {
    std::vector<Value> sort;
    for (const ast::SortSpec& s : query.Sort) {
      Value key = doc("order", Value::String(equalsFoldASCII(s.Dir, "DESC") ? "desc" : "asc"));
      // Both servers refuse a sort on a field inside a nested object unless
      // the sort names the nested path.
      const config::Field* f = config::FieldByName(cfg, s.Field);
      if (f != nullptr && !f->Extra->NestedPath.empty())
        key.Add("nested", doc("path", Value::String(f->Extra->NestedPath)));
      sort.push_back(doc(eb.exactPath(s.Field), std::move(key)));
    }
    out.Add("sort", list(std::move(sort)));
  }

  // A negative page size or offset (defaults are not checked at load time)
  // would only make the server refuse the request.
  if (int64_t size = config::effectiveLimit(cfg, query); size > 0) out.Add("size", Value::Int(size));
  if (int64_t from = config::effectiveOffset(query); from > 0) out.Add("from", Value::Int(from));

  Result r;
  r.Backend = std::string(backend);
  r.Doc = std::move(out);
  r.Warnings = collectIndexWarnings(query, cfg);
  return r;
}

std::string ESGenerator::Backend() const { return std::string(config::kBackendElasticsearch); }

failure::Result<Result> ESGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                              const GenOptions& opts) const {
  return generateES(config::kBackendElasticsearch, query, cfg, opts);
}

std::string OpenSearchGenerator::Backend() const { return std::string(config::kBackendOpenSearch); }

failure::Result<Result> OpenSearchGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                                      const GenOptions& opts) const {
  return generateES(config::kBackendOpenSearch, query, cfg, opts);
}

}  // namespace palimbra::gen

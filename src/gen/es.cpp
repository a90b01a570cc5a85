/*
 * Turns a query tree into the request document of a search for Elasticsearch or OpenSearch. The
 * scope is applied to the tree first and the indexes are resolved from the scoped tree. The filter
 * is then folded from the leaves up: a comparison becomes one clause, and a logical node joins the
 * clauses of its children in a bool query. Projection, sort keys and paging follow, and each is
 * left out when the query does not call for it. The builder shares the configuration and one fixed
 * instant with index resolution. The first step that fails ends the work with its error, and no
 * partial request is returned.
 */
#include "gen/es.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "config/accessors.h"
#include "gen/es_index.h"
#include "gen/projection.h"
#include "gen/values.h"
#include "gen/valuetype.h"
#include "gen/walk.h"
#include "text/quote.h"
#include "text/time.h"

namespace palimbra::gen {

// Looks at each input character once, so a backslash added here is not escaped a second time:
// `a\*` comes out as `a\\\*`.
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
// Single values and text operands are converted under these rules. List operands use a set built
// in `elems`, because one of its words is the back end's own and is known only at run time.
constexpr ValueRules kValueRules{kValueWord, kValueWord, "predicate requires a value", DateTexts::WholeSecondUTC};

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

// Uses push_back because building the vector from an initializer list would copy the value instead
// of moving it.
Value one(Value v) {
  std::vector<Value> items;
  items.push_back(std::move(v));
  return Value::Array(std::move(items));
}

Value boolQuery(Value body) { return doc("bool", std::move(body)); }

// The query of a nested object: one key "nested" holding a path text and a
// query document.
struct nestedParts {
  const std::string* path;
  const Value* query;
};

// Recognises just the shape that `nestedQuery` builds, so the two must change together. A nested
// query that already sits inside a bool query is not recognised. The result points into `q` and is
// valid only while `q` stays in place and unchanged.
std::optional<nestedParts> asNested(const Value& q) {
  if (!q.IsObject() || q.members().size() != 1 || q.members()[0].first != "nested") return std::nullopt;
  const Value& inner = q.members()[0].second;
  if (!inner.IsObject()) return std::nullopt;
  const Value* path = inner.Find("path");
  const Value* query = inner.Find("query");
  if (path == nullptr || !path->IsString() || query == nullptr || !query->IsObject()) return std::nullopt;
  return nestedParts{&path->str(), query};
}

Value nestedQuery(std::string path, Value query) {
  return doc("nested", doc("path", Value::String(std::move(path)), "query", std::move(query)));
}

// An AND must find one nested object that satisfies all of its conditions
// on that object's path, so they are combined into one nested query.
std::vector<Value> foldNested(std::vector<Value> queries) {
  // Maps each path to the positions of its queries, in ascending order, so the front entry is
  // where that path first occurs.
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
    // A group is written where its first member stood and its later members are skipped. With X
    // and Y on path `items` and a plain clause P, the list [X, P, Y] becomes [nested `items` with
    // X and Y, P].
    if (same.front() != i) continue;
    if (same.size() == 1) {
      out.push_back(std::move(queries[i]));
      continue;
    }
    std::vector<Value> inner;
    inner.reserve(same.size());
    // The inner queries are copied, since `parts` gives only const access into `queries`. The
    // later members of the group have not been moved from at this point, so their pointers still
    // hold.
    for (size_t k : same) inner.push_back(*parts[k]->query);
    out.push_back(nestedQuery(*parts[i]->path, boolQuery(doc("filter", list(std::move(inner))))));
  }
  return out;
}

// Builds the clauses of one request. It keeps a reference to the configuration, which must outlive
// it, and its methods change no state, so the order in which clauses are built does not matter.
class esBuilder {
 public:
  esBuilder(config::BackendName backend, const config::Config& cfg, text::Instant now)
      : name_(backend), b_(config::Word(backend)), cfg_(cfg), now_(now) {}

  // The keyword sub-field where one is configured.
  std::string exactPath(std::string_view field) const {
    // The mapping is looked up under the back end's word, so one field can have a different
    // sub-field for each server. An empty entry counts as none, and both that case and an unknown
    // field fall through to the physical name.
    if (const config::Field* f = config::FieldByName(cfg_, field)) {
      if (auto it = f->Extra->KeywordMapping.find(std::string(b_));
          it != f->Extra->KeywordMapping.end() && !it->second.empty()) {
        return it->second;
      }
    }
    return config::PhysicalName(cfg_, field, name_);
  }

  // The analysed field itself.
  std::string textPath(std::string_view field) const { return config::PhysicalName(cfg_, field, name_); }

  // The whole filter as one query.
  Res<Value> condition(const Filter& filter) const {
    // The first function makes the clause of one comparison, and the second joins the clauses
    // already made for the children of a logical node.
    return FoldFilter<Value>(
        b_, cfg_, filter, [this](const Comparison& c) { return comparisonWrapped(c); },
        [this](const ast::Condition* node, ast::LogicalOp op, std::vector<Value> done) {
          return combine(node, op, std::move(done));
        });
  }

 private:
  Res<Value> combine(const ast::Condition* node, ast::LogicalOp op, std::vector<Value> done) const {
    switch (op) {
      case ast::LogicalOp::And:
        // A filter clause demands every entry without computing scores. Folding by nested path
        // happens only for AND: under NOT it would turn "no object meets any of these" into "no
        // single object meets all of these".
        return boolQuery(doc("filter", list(foldNested(std::move(done)))));
      case ast::LogicalOp::Or:
        return boolQuery(doc("minimum_should_match", Value::Int(1), "should", list(std::move(done))));
      case ast::LogicalOp::Not: {
        Value body = doc("must_not", list(std::move(done)));
        // The guard is chosen by looking at the first child, so a NOT node must have at least one
        // child when it gets here.
        if (auto guard = existenceGuard(*node->Children.front())) body.Add("filter", one(std::move(*guard)));
        return boolQuery(std::move(body));
      }
    }
    return Fail(Errorf("{}: unknown logical operator {}", b_, Q(node->Op)));
  }

  Value exists(std::string_view field) const { return doc("exists", doc("field", Value::String(exactPath(field)))); }

  // A NOT over a plain comparison also demands that the
  // field exists, so documents without it are not matched by the negation.
  // Inside a nested object the nested query itself decides that.
  std::optional<Value> existenceGuard(const ast::Condition& child) const {
    // Null tests get no guard. For NOT is_not_null it would ask for the field to be both absent
    // and present, which no document satisfies.
    if (child.Type != ast::CondType::Comparison || ast::IsNullOperator(child.Operator)) return std::nullopt;
    const config::Field* f = config::FieldByName(cfg_, child.Field);
    if (f != nullptr && !f->Extra->NestedPath.empty()) return std::nullopt;
    return exists(child.Field);
  }

  // The wrapping goes around the finished comparison, so its existence check is also made inside
  // the nested object. A not_equals "red" on a nested colour therefore finds documents with at
  // least one object whose colour is present and not red, even if another object is red.
  Res<Value> comparisonWrapped(const Comparison& c) const {
    auto q = comparison(c);
    if (!q) return q;
    const config::Field* f = c.Field;
    if (f != nullptr && !f->Extra->NestedPath.empty()) return nestedQuery(f->Extra->NestedPath, std::move(*q));
    return q;
  }

  // A comparison with its exact path, which most clauses name.
  struct cmp {
    // Refers to the caller's comparison, so a cmp must not live longer than the call that made it.
    const Comparison& c;
    bool ci;        // case-insensitive matching
    std::string x;  // exact path
  };

  Value term(const cmp& c, Value v) const {
    // The short form has no place for the flag, so case-insensitive matching needs the form with a
    // `value` member.
    if (!c.ci) return doc("term", doc(c.x, std::move(v)));
    return doc("term", doc(c.x, doc("case_insensitive", Value::Bool(true), "value", std::move(v))));
  }

  // A terms query has no case-insensitive option. With the flag set, the list becomes one term
  // clause per element, of which at least one must match, so ["a", "b"] gives two alternatives.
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

  // Picks the clause for one operator. Clauses work on the exact path, except `contains` on a
  // field that is not an array, which searches the analysed field. Operand errors are passed up
  // unchanged.
  Res<Value> comparison(const Comparison& cmpr) const {
    const cmp c{cmpr, cmpr.CaseInsensitive, exactPath(cmpr.Name)};
    const std::string_view field = cmpr.Name;
    const std::string_view word = cmpr.OpWord();
    const auto& v = cmpr.Value();
    const ast::Operator op = cmpr.Op;

    switch (op) {
      case ast::Operator::Equals:
      case ast::Operator::NotEquals: {
        auto val = value(cmpr);
        if (!val) return Fail(val.error());
        Value t = term(c, std::move(*val));
        if (op == ast::Operator::Equals) return t;
        // must_not alone would also match documents that lack the field, so the exists filter is
        // needed to keep them out. NotIn below is built the same way.
        return boolQuery(doc("filter", one(exists(field)), "must_not", one(std::move(t))));
      }
      case ast::Operator::Gt:
      case ast::Operator::Gte:
      case ast::Operator::Lt:
      case ast::Operator::Lte:
      case ast::Operator::After:
      case ast::Operator::Before: {
        auto val = value(cmpr);
        if (!val) return Fail(val.error());
        // after and before include the day they name.
        std::string rop = op == ast::Operator::After ? "gte" : op == ast::Operator::Before ? "lte" : std::string(word);
        // For the four operators other than after and before, the operator's own word is the range
        // key sent to the server, so those words have to stay valid range keys.
        return range(c, std::move(rop), std::move(*val));
      }
      case ast::Operator::Between: {
        // Asks for two elements, which the unchecked reads of [0] and [1] below depend on. Both
        // ends belong to the range and keep the order given: 10 and 20 become gte 10 and lte 20.
        auto l = elems(cmpr, 2);
        if (!l) return Fail(l.error());
        return doc("range", doc(c.x, doc("gte", std::move((*l)[0]), "lte", std::move((*l)[1]))));
      }
      case ast::Operator::In:
      case ast::Operator::NotIn:
      case ast::Operator::ContainsAny: {
        auto l = elems(cmpr, 0);
        if (!l) return Fail(l.error());
        // ContainsAny can share this clause with In because the servers index an array as several
        // values of one field, and a terms query matches when one of them is in the list.
        Value t = terms(c, std::move(*l));
        if (op != ast::Operator::NotIn) return t;
        return boolQuery(doc("filter", one(exists(field)), "must_not", one(std::move(t))));
      }
      case ast::Operator::ContainsAll: {
        auto l = elems(cmpr, 0);
        if (!l) return Fail(l.error());
        // Every element gets its own term clause under filter, because a single terms query would
        // be satisfied by just one of them.
        std::vector<Value> all;
        all.reserve(l->size());
        for (Value& e : *l) all.push_back(term(c, std::move(e)));
        return boolQuery(doc("filter", list(std::move(all))));
      }
      case ast::Operator::Contains: {
        // On an array field, `contains` means that one element equals the value, so an exact term
        // is used. On other fields the operand goes to a match query, where the field's analyser
        // decides what counts as a match.
        if (cmpr.OnArrayField()) {
          auto val = value(cmpr);
          if (!val) return Fail(val.error());
          return term(c, std::move(*val));
        }
        auto s = TextOperand(kValueRules, word, v);
        if (!s) return Fail(s.error());
        return doc("match", doc(textPath(field), Value::String(config::ApplyCase(cmpr.ValueCase, *s))));
      }
      case ast::Operator::StartsWith:
      case ast::Operator::EndsWith:
      case ast::Operator::Regex: {
        auto s = TextOperand(kValueRules, word, v);
        if (!s) return Fail(s.error());
        if (op == ast::Operator::StartsWith) return valueQuery("prefix", c, config::ApplyCase(cmpr.ValueCase, *s));
        if (op == ast::Operator::EndsWith) {
          // The operand is escaped before the leading asterisk is added, so only that asterisk
          // acts as a wildcard: `5*` becomes `*5\*`. The prefix query above takes its text
          // literally and needs no escaping.
          return valueQuery("wildcard", c, "*" + esEscapeWildcard(config::ApplyCase(cmpr.ValueCase, *s)));
        }
        // The pattern goes out as written, without ApplyCase, because letters in a regular
        // expression can be syntax and a change of case could alter what it matches.
        return valueQuery("regexp", c, std::move(*s));
      }
      case ast::Operator::IsNull:
        return boolQuery(doc("must_not", one(exists(field))));
      case ast::Operator::IsNotNull:
        return exists(field);
    }
    return Fail(Errorf("{}: unsupported operator {}", b_, Q(word)));
  }

  // Dates as whole-second UTC timestamps, whatever form they came in.
  Res<Value> value(const Comparison& c) const {
    // Relative dates resolve against the builder's instant, the same one index routing used.
    auto x = ConvertValue(kValueRules, c.Value(), c.Type, c.ValueCase, now_);
    if (!x) return Fail(x.error());
    return std::move(x->V);
  }

  // Only scalars can be list elements.
  Res<std::vector<Value>> elems(const Comparison& c, size_t count) const {
    // No instant is passed on here, so a list element has nothing to resolve a relative date
    // against. A count of 0 stands for a list of no fixed length, as `in` and the contains
    // operators use it.
    const ValueRules rules{kValueWord, b_, "", DateTexts::WholeSecondUTC};
    return ListElements(rules, c.OpWord(), c.Value(), count, c.ValueCase, c.Type);
  }

  config::BackendName name_;
  std::string_view b_;  // the back end's word, which begins its messages
  const config::Config& cfg_;
  const text::Instant now_;
};

// Nothing when every field may be returned.
Res<std::optional<std::vector<std::string>>> projection(config::BackendName b, const ast::Query& q,
                                                        const config::Config& cfg, const esBuilder& eb) {
  // The result has two layers: the outer one carries failure, the inner one tells "no restriction"
  // from a list of names. The caller leaves `_source` out only for the former of these two.
  auto names = ProjectedNames(config::Word(b), q, cfg);
  if (!names) return Fail(names.error());
  if (!*names) return std::nullopt;
  std::vector<std::string> out;
  out.reserve((*names)->size());
  // Uses the plain field name and not the keyword sub-field, because sub-fields exist only in the
  // index and do not appear in the stored source.
  for (std::string_view n : **names) out.push_back(eb.textPath(n));
  return out;
}

}  // namespace

Res<Result> generateES(config::BackendName backend, const ast::Query& unscoped, const config::Config& cfg,
                       const GenOptions& opts) {
  // Routing reads the comparisons of the tree the request filters with,
  // scope included, so the scope is applied as a tree here; the request
  // body holds a clause per scope key anyway.
  const ast::Query query = opts.Scope == nullptr ? unscoped : scope::Apply(unscoped, *opts.Scope);
  const std::string_view word = config::Word(backend);
  // Read once and handed to both index routing and the filter. Two readings on either side of
  // midnight could send a search for "today" to one day's index with the other day's dates.
  const text::Instant now = opts.now();
  auto idx = resolveESIndex(query, cfg, backend, now);
  if (!idx) return Fail(idx.error());
  // Routing may fall back to a default that is empty. Without this check the path would be built
  // with no index name in it.
  if (idx->Indexes.empty()) return Fail(Errorf("generate {}: resolved no index to search", word));

  esBuilder eb(backend, cfg, now);
  // A search request is a record: its members keep this order, only the
  // maps inside it are written with sorted keys.
  Value out = Value::Object();
  out.Add("method", Value::String("GET"));
  std::vector<Value> index;
  std::string path = "/";
  // The `index` list and the path are filled from the same names in the same order: `a` and `b`
  // give the path `/a,b/_search`.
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
    // The scope is already part of this tree, so nothing is passed beside it.
    auto q = eb.condition(Filter{query.Filter, {}});
    if (!q) return Fail(q.error());
    out.Add("query", std::move(*q));
  }

  auto source = projection(backend, query, cfg, eb);
  if (!source) return Fail(source.error());
  auto keys = SortKeys(word, query);
  if (!keys) return Fail(keys.error());
  if (!keys->empty()) {
    std::vector<Value> sort;
    for (const SortKey& k : *keys) {
      Value key = doc("order", Value::String(k.Dir == ast::SortDirection::Desc ? "desc" : "asc"));
      // Both servers refuse a sort on a field inside a nested object unless
      // the sort names the nested path.
      const config::Field* f = config::FieldByName(cfg, k.Field);
      if (f != nullptr && !f->Extra->NestedPath.empty())
        key.Add("nested", doc("path", Value::String(f->Extra->NestedPath)));
      // Sorting needs the exact path, since the servers do not sort on analysed text by default.
      sort.push_back(doc(eb.exactPath(k.Field), std::move(key)));
    }
    out.Add("sort", list(std::move(sort)));
  }

  if (*source) {
    std::vector<Value> names;
    for (std::string& n : **source) names.push_back(Value::String(std::move(n)));
    out.Add("_source", list(std::move(names)));
  }

  const Page page = PageOf(cfg, query);
  // A limit or offset of 0 is left out, so the server's own default applies.
  if (page.Limit > 0) out.Add("size", Value::Int(page.Limit));
  if (page.Offset > 0) out.Add("from", Value::Int(page.Offset));

  Result r;
  r.Backend = std::string(word);
  r.Doc = std::move(out);
  // Taken from the scoped tree, so conditions added by the scope are considered too.
  r.Warnings = collectIndexWarnings(query, cfg);
  return r;
}

config::BackendName ESGenerator::Backend() const { return config::BackendName::Elasticsearch; }

failure::Result<Result> ESGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                              const GenOptions& opts) const {
  return generateES(config::BackendName::Elasticsearch, query, cfg, opts);
}

config::BackendName OpenSearchGenerator::Backend() const { return config::BackendName::OpenSearch; }

failure::Result<Result> OpenSearchGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                                      const GenOptions& opts) const {
  return generateES(config::BackendName::OpenSearch, query, cfg, opts);
}

}  // namespace palimbra::gen

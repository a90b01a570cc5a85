#include "gen/mongo.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "config/accessors.h"
#include "gen/projection.h"
#include "gen/values.h"
#include "gen/valuetype.h"
#include "gen/walk.h"
#include "text/casefold.h"
#include "text/quote.h"

namespace palimbra::gen {

namespace {

using failure::Errorf;
using failure::Fail;
template <class T>
using Res = failure::Result<T>;

constexpr std::string_view kWord = config::Word(config::BackendName::Mongo);

std::string Q(std::string_view s) { return text::Quote(s); }

json::Value doc1(std::string key, json::Value v) {
  json::Value d = json::Value::Map();
  d.Set(std::move(key), std::move(v));
  return d;
}

json::Value list(std::vector<json::Value> items) { return json::Value::Array(std::move(items)); }

// The type name that messages print for a list element of the wrong kind.
std::string_view typeName(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null:
      return "<nil>";
    case json::Kind::Bool:
      return "bool";
    case json::Kind::Number:
      return "float64";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "[]interface {}";
    case json::Kind::Object:
      return "map[string]interface {}";
  }
  return "unknown";
}

// The anchored, escaped pattern that matches exactly `s`, ignoring case.
json::Value exactNoCase(std::string_view s) {
  json::Value d = json::Value::Map();
  // Escaping keeps the text literal: "a.b" becomes "^a\.b$", whose dot no longer stands for any
  // character. The anchors stop it from matching inside a longer text.
  d.Set("$regex", json::Value::String("^" + text::QuoteMeta(s) + "$"));
  d.Set("$options", json::Value::String("i"));
  return d;
}

// In MongoDB a comparison with null covers a missing field too, so this one condition demands that
// the field exists and holds a value.
json::Value notNull() { return doc1("$ne", json::Value()); }

std::string mongoPath(const config::Config& cfg, std::string_view field) {
  return config::PhysicalName(cfg, field, config::BackendName::Mongo);
}

constexpr ValueRules kRules{kWord, kWord, "predicate requires a value", DateTexts::Timestamp};

class mongoBuilder {
 public:
  mongoBuilder(const config::Config& cfg, text::Instant now) : cfg_(cfg), now_(now) {}

  // The filter document of a tree.
  Res<json::Value> condition(const Filter& filter) const {
    return FoldFilter<json::Value>(
        kWord, cfg_, filter, [this](const Comparison& c) { return comparison(c); },
        [this](const ast::Condition* node, ast::LogicalOp op, std::vector<json::Value> docs) {
          return combine(node, op, std::move(docs));
        });
  }

 private:
  // A logical node's document from its children's, once all are converted;
  // `node` is null for the AND that joins the scope to the tree.
  Res<json::Value> combine(const ast::Condition* node, ast::LogicalOp op, std::vector<json::Value> docs) const {
    switch (op) {
      case ast::LogicalOp::And:
        return mergeAnd(std::move(docs));
      case ast::LogicalOp::Or:
        return doc1("$or", list(std::move(docs)));
      case ast::LogicalOp::Not: {
        json::Value nor = doc1("$nor", list(std::move(docs)));
        auto guard = existenceGuard(*node->Children.front());
        if (!guard) return nor;
        return doc1("$and", list({std::move(nor), std::move(*guard)}));
      }
    }
    return Fail(Errorf("{}: unknown logical operator {}", kWord, Q(node->Op)));
  }

  // NOT alone would let a document without the field (or with null in it)
  // satisfy "not equal"; the guard keeps negations to documents that hold a
  // value, as the other back ends do. A NOT over a group gets none: which of
  // its fields should be required is not knowable in general.
  std::optional<json::Value> existenceGuard(const ast::Condition& child) const {
    // Null tests are left out because the guard would change them: NOT isNotNull asks for
    // documents without a value, and demanding a value as well would match nothing.
    if (child.Type != ast::CondType::Comparison || ast::IsNullOperator(child.Operator)) return std::nullopt;
    // With no guard on a field inside an array, the negation means that no element matches, which
    // also holds for a document whose array is missing or empty.
    if (config::MongoElemMatch(cfg_, child.Field)) return std::nullopt;
    return doc1(mongoPath(cfg_, child.Field), notNull());
  }

  Res<json::Value> comparison(const Comparison& c) const {
    if (auto em = config::MongoElemMatch(cfg_, c.Name)) {
      auto inner = predicate(c, em->Rest);
      if (!inner) return inner;
      return doc1(em->Array, doc1("$elemMatch", std::move(*inner)));
    }
    return predicate(c, mongoPath(cfg_, c.Name));
  }

  Res<json::Value> scalar(const Comparison& c) const {
    auto x = ConvertValue(kRules, c.Value(), c.Type, c.ValueCase, now_);
    if (!x) return Fail(x.error());
    return std::move(x->V);
  }

  // The converted list of a list operator. Elements must be scalars: an
  // object in a list would reach the server as an operator document.
  Res<std::vector<json::Value>> elems(const Comparison& c, size_t count) const {
    return ListElements(kRules, c.OpWord(), c.Value(), count, c.ValueCase, c.Type);
  }

  // The list of a case-insensitive in/notIn: texts only, unconverted.
  Res<std::vector<json::Value>> textElems(const Comparison& c, const std::string& path) const {
    auto items = sliceValue(kWord, c.OpWord(), c.Value(), 0);
    if (!items) return items;
    for (const json::Value& e : *items) {
      // inNoCase reads every element as a string to build its pattern, so a number or null in the
      // list has to be refused before that.
      if (!e.IsString()) {
        return Fail(Errorf("{}: caseInsensitive field {} requires string values, got {}", kWord, Q(path), typeName(e)));
      }
    }
    return items;
  }

  static json::Value pattern(std::string re, bool ci) {
    json::Value d = doc1("$regex", json::Value::String(std::move(re)));
    if (ci) d.Set("$options", json::Value::String("i"));
    return d;
  }

  // The filter document of one comparison on `path`: each family of
  // operators builds what goes under the path, apart from a case-insensitive
  // in/notIn, which needs the path once per alternative.
  Res<json::Value> predicate(const Comparison& c, const std::string& path) const {
    using ast::Operator;
    switch (c.Op) {
      case Operator::Equals:
      case Operator::NotEquals:
        return onPath(path, c.CaseInsensitive ? equalityNoCase(c) : equality(c));
      case Operator::Gt:
      case Operator::Gte:
      case Operator::After:
      case Operator::Lt:
      case Operator::Lte:
      case Operator::Before:
      case Operator::Between:
        return onPath(path, range(c));
      case Operator::In:
      case Operator::NotIn:
        return c.CaseInsensitive ? inNoCase(c, path) : onPath(path, inList(c));
      case Operator::Contains:
        // On an array field an element equals the value; on text it is a
        // substring.
        if (c.OnArrayField()) return onPath(path, scalar(c));
        return onPath(path, textPattern(c));
      case Operator::StartsWith:
      case Operator::EndsWith:
      case Operator::Regex:
        return onPath(path, textPattern(c));
      case Operator::ContainsAll:
      case Operator::ContainsAny:
        return onPath(path, arrayList(c));
      case Operator::IsNull:
        return doc1(path, json::Value());
      case Operator::IsNotNull:
        return doc1(path, notNull());
    }
    return Fail(Errorf("{}: unsupported operator {}", kWord, Q(c.OpWord())));
  }

  static Res<json::Value> onPath(const std::string& path, Res<json::Value> x) {
    if (!x) return x;
    return doc1(path, std::move(*x));
  }

  // equals and notEquals; notEquals also keeps null and missing out.
  Res<json::Value> equality(const Comparison& c) const {
    auto x = scalar(c);
    if (!x || c.Op == ast::Operator::Equals) return x;
    return doc1("$nin", list({std::move(*x), json::Value()}));
  }

  // The same on a caseInsensitive field, through an anchored pattern.
  Res<json::Value> equalityNoCase(const Comparison& c) const {
    auto s = TextOperand(kRules, c.OpWord(), c.Value());
    if (!s) return Fail(s.error());
    if (c.Op == ast::Operator::Equals) return exactNoCase(*s);
    json::Value d = doc1("$not", exactNoCase(*s));
    d.Set("$ne", json::Value());
    return d;
  }

  // The ordering operators, and between as both bounds inclusive.
  Res<json::Value> range(const Comparison& c) const {
    using ast::Operator;
    if (c.Op == Operator::Between) {
      auto l = elems(c, 2);
      if (!l) return Fail(l.error());
      json::Value d = doc1("$gte", std::move((*l)[0]));
      d.Set("$lte", std::move((*l)[1]));
      return d;
    }
    auto x = scalar(c);
    if (!x) return x;
    std::string_view mop = "$lte";  // lte and before
    if (c.Op == Operator::Gt) mop = "$gt";
    if (c.Op == Operator::Gte || c.Op == Operator::After) mop = "$gte";
    if (c.Op == Operator::Lt) mop = "$lt";
    return doc1(std::string(mop), std::move(*x));
  }

  // contains on text (which always ignores case), startsWith, endsWith and
  // regex: the caller's text is escaped, apart from a regex's.
  Res<json::Value> textPattern(const Comparison& c) const {
    using ast::Operator;
    auto s = TextOperand(kRules, c.OpWord(), c.Value());
    if (!s) return Fail(s.error());
    if (c.Op == Operator::Regex) return pattern(std::move(*s), false);
    std::string re = text::QuoteMeta(config::ApplyCase(c.ValueCase, *s));
    if (c.Op == Operator::Contains) return pattern(std::move(re), true);
    re = c.Op == Operator::StartsWith ? "^" + re : re + "$";
    return pattern(std::move(re), c.CaseInsensitive);
  }

  // in and notIn; notIn also keeps null and missing out.
  Res<json::Value> inList(const Comparison& c) const {
    const bool negate = c.Op == ast::Operator::NotIn;
    auto l = elems(c, 0);
    if (!l) return Fail(l.error());
    if (negate) l->push_back(json::Value());
    return doc1(negate ? "$nin" : "$in", list(std::move(*l)));
  }

  // containsAll and containsAny on an array field.
  Res<json::Value> arrayList(const Comparison& c) const {
    auto l = elems(c, 0);
    if (!l) return Fail(l.error());
    return doc1(c.Op == ast::Operator::ContainsAll ? "$all" : "$in", list(std::move(*l)));
  }

  // One anchored pattern per text; a notIn also keeps null and missing out.
  Res<json::Value> inNoCase(const Comparison& c, const std::string& path) const {
    const bool negate = c.Op == ast::Operator::NotIn;
    auto l = textElems(c, path);
    if (!l) return Fail(l.error());
    std::vector<json::Value> alts;
    alts.reserve(l->size() + 1);
    for (const json::Value& e : *l) {
      json::Value re = exactNoCase(e.str());
      // Each text needs its own document because one map can hold $regex or $not only once. For
      // in, any pattern may match; for notIn, each one must fail, so ["a", "b"] gives two $not
      // documents plus the not-null one under $and.
      alts.push_back(doc1(path, negate ? doc1("$not", std::move(re)) : std::move(re)));
    }
    if (!negate) return doc1("$or", list(std::move(alts)));
    alts.push_back(doc1(path, notNull()));
    return doc1("$and", list(std::move(alts)));
  }

  const config::Config& cfg_;
  const text::Instant now_;
};

std::string mongoCollection(const ast::Query& q, const config::Config& cfg) {
  // A source configured for this back end wins; without an entry, or with an empty source, the
  // collection is named after the query's entity.
  if (auto it = cfg.Backends.find(std::string(kWord)); it != cfg.Backends.end()) {
    std::string src = config::Source(it->second);
    if (!src.empty()) return src;
  }
  return q.Entity;
}

// True for a document such as { $gte: 1 }, whose keys all begin with a dollar sign. An empty
// document is refused, as is a plain value, because neither is a set of operators that could take
// more.
bool isOperatorDoc(const json::Value& d) {
  if (!d.IsObject() || d.members().empty()) return false;
  return std::all_of(d.members().begin(), d.members().end(),
                     [](const json::Member& m) { return !m.first.empty() && m.first[0] == '$'; });
}

// The array path and inner document of { A: { "$elemMatch": D } }.
struct elemMatchPart {
  // Both pointers lead into the document given to asElemMatch, so they hold only until that
  // document is moved or changed.
  const std::string* array;
  const json::Value* inner;
};

std::optional<elemMatchPart> asElemMatch(const json::Value& d) {
  // Only the exact one-key shape counts. A document with a second path, or a second operator
  // beside $elemMatch, would lose that part when folded, so it is left as it is.
  if (!d.IsObject() || d.members().size() != 1) return std::nullopt;
  const auto& [key, v] = d.members().front();
  if (!v.IsObject() || v.members().size() != 1) return std::nullopt;
  const auto& [op, inner] = v.members().front();
  if (op != "$elemMatch" || !inner.IsObject()) return std::nullopt;
  return elemMatchPart{&key, &inner};
}

}  // namespace

// Joins the operators of two conditions on one path: { $gt: 1 } and { $lt: 9 } give { $gt: 1, $lt:
// 9 }. If they share an operator, as two $regex conditions do, there is no result, because one
// would overwrite the other. The inputs are copied and never changed, so a caller that gets no
// result can still use both.
std::optional<json::Value> mergeOperatorDocs(const json::Value& a, const json::Value& b) {
  if (!isOperatorDoc(a) || !isOperatorDoc(b)) return std::nullopt;
  for (const json::Member& m : b.members()) {
    if (a.Find(m.first) != nullptr) return std::nullopt;
  }
  json::Value out = json::Value::Map();
  for (const json::Member& m : a.members()) out.Set(m.first, m.second);
  for (const json::Member& m : b.members()) out.Set(m.first, m.second);
  return out;
}

// Combines the conditions that one array element must meet together. A new key is taken over,
// operators on a known key are merged, and what cannot be merged goes under $and: { sku: "A" } and
// { sku: "B" } give { sku: "A", $and: [ { sku: "B" } ] }, so neither condition is lost.
json::Value mergeElemDocs(std::vector<json::Value> docs) {
  json::Value r = json::Value::Map();
  std::vector<json::Value> overflow;
  for (json::Value& d : docs) {
    std::vector<json::Member*> members;
    for (json::Member& m : d.members()) members.push_back(&m);
    // Visiting members by key makes the order of the overflow entries independent of how each
    // document stores its members. Pointers are sorted so that the documents themselves stay in
    // place.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    for (json::Member* m : members) {
      json::Value* have = r.Find(m->first);
      if (have == nullptr) {
        r.Set(m->first, std::move(m->second));
      } else if (auto merged = mergeOperatorDocs(*have, m->second)) {
        *have = std::move(*merged);
      } else {
        overflow.push_back(doc1(m->first, std::move(m->second)));
      }
    }
  }
  if (overflow.empty()) return r;
  // An inner document may have brought its own $and, for instance from a case-insensitive notIn.
  // The overflow joins that list, since setting the key anew would drop its conditions.
  json::Value* ands = r.Find("$and");
  if (ands != nullptr && ands->IsArray()) {
    for (json::Value& o : overflow) ands->Push(std::move(o));
  } else if (ands != nullptr) {
    // Only a list can take more entries; keep the odd value as one of them.
    overflow.insert(overflow.begin(), doc1("$and", std::move(*ands)));
    r.Set("$and", list(std::move(overflow)));
  } else {
    r.Set("$and", list(std::move(overflow)));
  }
  return r;
}

// Two separate $elemMatch conditions on one array can be met by two different elements; folded
// into one, they must hold for the same element. The first pass groups the inner documents by
// array, the second writes each group at the place of its first member and leaves other documents
// where they were.
std::vector<json::Value> foldElemMatches(std::vector<json::Value> docs) {
  // Inner documents per array, in order of the array's first appearance.
  std::vector<std::pair<std::string, std::vector<json::Value>>> groups;
  bool any = false;
  for (const json::Value& d : docs) {
    auto em = asElemMatch(d);
    if (!em) continue;
    any = true;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *em->array; });
    if (it == groups.end()) {
      // The inner document is copied because the second pass still inspects the originals to
      // recognise their shape.
      groups.emplace_back(*em->array, std::vector<json::Value>{*em->inner});
    } else {
      it->second.push_back(*em->inner);
    }
  }
  if (!any) return docs;
  std::vector<json::Value> out;
  out.reserve(docs.size());
  std::vector<bool> placed(groups.size(), false);
  for (json::Value& d : docs) {
    auto em = asElemMatch(d);
    if (!em) {
      out.push_back(std::move(d));
      continue;
    }
    // This search always ends: the first pass created a group for every array that asElemMatch
    // recognises, and a document is not altered before its turn.
    size_t g = 0;
    while (groups[g].first != *em->array) ++g;
    // The merged document already carries this one's conditions, so the later members of a group
    // are dropped.
    if (placed[g]) continue;
    placed[g] = true;
    if (groups[g].second.size() == 1) {
      out.push_back(std::move(d));
    } else {
      // The group's name is copied, not moved, because later rounds still search the groups by it.
      out.push_back(doc1(groups[g].first, doc1("$elemMatch", mergeElemDocs(std::move(groups[g].second)))));
    }
  }
  return out;
}

// Joins the children of an AND in the shortest form that keeps them all: { a: 1 } and { b: 2 }
// become { a: 1, b: 2 }, while two conditions on `a` stay apart under $and, since a map holds a
// key once. With no children the result is an empty document, which matches everything.
json::Value mergeAnd(std::vector<json::Value> docs) {
  std::vector<json::Value> folded = foldElemMatches(std::move(docs));
  // Keys are checked before anything moves: a collision keeps every child
  // document whole inside the "$and" list.
  std::set<std::string_view> seen;
  for (const json::Value& d : folded) {
    for (const json::Member& m : d.members()) {
      if (!seen.insert(m.first).second) return doc1("$and", list(std::move(folded)));
    }
  }
  json::Value r = json::Value::Map();
  for (json::Value& d : folded) {
    // Keys are known to be distinct by now, so none can replace another. `seen` still holds views
    // of the keys being moved out and must not be consulted from here on.
    for (json::Member& m : d.members()) r.Add(std::move(m.first), std::move(m.second));
  }
  return r;
}

config::BackendName MongoGenerator::Backend() const { return config::BackendName::Mongo; }

failure::Result<Result> MongoGenerator::Generate(const ast::Query& query, const config::Config& cfg,
                                                 const GenOptions& opts) const {
  mongoBuilder b(cfg, opts.now());
  // A find request is a record: its members keep this order, only the maps
  // inside it are written with sorted keys.
  json::Value doc = json::Value::Object();
  doc.Add("collection", json::Value::String(mongoCollection(query, cfg)));

  json::Value filter = json::Value::Map();
  if (const Filter scoped = FilterOf(query, opts); !scoped.empty()) {
    auto f = b.condition(scoped);
    if (!f) return Fail(f.error());
    filter = std::move(*f);
  }
  doc.Add("filter", std::move(filter));

  auto proj = ProjectedNames(kWord, query, cfg);
  if (!proj) return Fail(proj.error());
  if (*proj && !(*proj)->empty()) {
    json::Value p = json::Value::Map();
    for (std::string_view name : **proj) p.Set(mongoPath(cfg, name), json::Value::Int(1));
    doc.Add("projection", std::move(p));
  }

  auto keys = SortKeys(kWord, query);
  if (!keys) return Fail(keys.error());
  if (!keys->empty()) {
    json::Value sort = json::Value::Array();
    for (const SortKey& k : *keys) {
      json::Value key = json::Value::Map();
      key.Set("field", json::Value::String(mongoPath(cfg, k.Field)));
      key.Set("order", json::Value::Int(k.Dir == ast::SortDirection::Desc ? -1 : 1));
      sort.Push(std::move(key));
    }
    doc.Add("sort", std::move(sort));
  }

  const Page page = PageOf(cfg, query);
  if (page.Limit > 0) doc.Add("limit", json::Value::Int(page.Limit));
  if (page.Offset > 0) doc.Add("skip", json::Value::Int(page.Offset));

  Result r;
  r.Backend = std::string(kWord);
  r.Doc = std::move(doc);
  r.Warnings = collectIndexWarnings(query, cfg, opts.Scope);
  return r;
}

}  // namespace palimbra::gen

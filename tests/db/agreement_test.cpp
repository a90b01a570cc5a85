// The five back ends agree on one meaning. One data set lives in PostgreSQL,
// MariaDB and the in-memory MongoDB engine of tests/js; pseudo-random valid
// trees go through the whole program in-process (request in, response out)
// for every back end, and
//   - `sql`, `mysql` and `mongo` must select the same rows, and page them the
//     same way, except where README names a deliberate difference, which is
//     excused only for the rows it can affect;
//   - all five must succeed or fail together, and write the same sort
//     directions, the same effective limit and offset and the same
//     explanation, under several paging configurations.
//
// A mismatch prints the seed, the tree and what each back end did, so it can
// be replayed: PALIMBRA_AGREE_SEED=<seed> runs another sequence of trees.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ast/ident.h"
#include "cli/run.h"
#include "config/accessors.h"
#include "config/records.h"
#include "db/db_client.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/mongo_engine.h"
#include "text/casefold.h"
#include "text/time.h"

namespace palimbra::dbtest {
namespace {

constexpr uint64_t kDefaultSeed = 0x5eed2026;
constexpr int kTrees = 300;
constexpr const char* kNow = "2024-03-01T10:00:00Z";
constexpr const char* kPgSchema = "palimbra_agree";
constexpr const char* kMyTable = "agree_item";

// Our writer prints -0 as 0, but callers do send "-0": trees carry this
// number where they mean -0, and their text has it replaced.
constexpr double kMinusZeroMark = 7.25e-301;

const std::vector<std::string> kBackends = {"sql", "mysql", "mongo", "elasticsearch", "opensearch"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

json::Value S(std::string s) { return json::Value::String(std::move(s)); }
json::Value N(double d) { return json::Value::Number(d); }
json::Value B(bool b) { return json::Value::Bool(b); }

std::string Text(const json::Value& v) { return json::Encode(v, false, json::Escaping::Plain).value_or("?"); }

// A tree's text as a caller sends it.
std::string TreeText(const json::Value& ast) {
  std::string out = Text(ast);
  const std::string mark = Text(N(kMinusZeroMark));
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) out.replace(at, mark.size(), "-0");
  return out;
}

// ------------------------------------------------------------------ data

// The fields, their physical homes and the operators each allows. Text
// columns hold %, _, backslash and the characters people pick as LIKE escapes,
// case variants, trailing spaces and the empty text; numbers sit at the
// boundaries of doubles; dates lie around the fixed clock, with milliseconds.
std::string ConfigDoc(std::string_view defaults) {
  return fmt::format(R"({{"entity":"item","defaults":{},
  "backends":{{"sql":{{"table":"{}.item"}},"mysql":{{"table":"{}"}},"mongo":{{"collection":"items"}}}},
  "fields":[
    {{"name":"id","type":"number","indexed":true}},
    {{"name":"name","type":"string","caseInsensitive":true}},
    {{"name":"code","type":"string","valueCase":"upper"}},
    {{"name":"note","type":"string","operators":["equals","notEquals","contains","startsWith","endsWith","in",
      "notIn","isNull","isNotNull","regex"]}},
    {{"name":"status","type":"enum","values":["open","closed","pending"]}},
    {{"name":"amount","type":"number"}},
    {{"name":"paid","type":"boolean"}},
    {{"name":"created","type":"date","operators":["before","after","between","equals","notEquals","gt","gte","lt",
      "lte","in","notIn","isNull","isNotNull"]}},
    {{"name":"tags","type":"array"}}
  ]}})",
                     defaults, kPgSchema, kMyTable);
}

// Paging configurations for the structural comparison; the first one runs
// against the databases, so it sets no default limit.
const std::vector<std::string> kDefaults = {
    R"({"limit":0})", R"({"limit":25})", R"({"limit":25,"maxLimit":10})", R"({"limit":-5})", R"({"maxLimit":7})",
};

using OptText = std::optional<std::string>;

struct Item {
  int id;
  OptText name, code, note, status;
  std::optional<double> amount;
  std::optional<bool> paid;
  OptText created;  // RFC 3339 in UTC, at most milliseconds
  std::optional<std::vector<std::string>> tags;
};

// Columns cycle through their values at different strides, so that the
// rows combine them in many ways.
const std::vector<Item>& Items() {
  static const std::vector<Item> items = [] {
    const std::vector<OptText> names = {"Anna", "anna", "ANNA", "Émile", "émile", "Zoë",         "zoË", "O'Hara",
                                        "a b",  "a b ", "50%",  "a_b",   "axb",   "back\\slash", "",    std::nullopt};
    const std::vector<OptText> codes = {"AB-1",  "AB_2",  "A%B", "AXB",        "CD\\3", "X!Y",
                                        "ab-lo", "#HASH", "É-1", std::nullopt, "AB",    "100%"};
    const std::vector<OptText> notes = {
        "50% off",     "50 apples",   "a_b",     "axb",    "back\\slash", "C:\\dir\\",   "100%",
        "hello world", "Hello World", "HELLO",   "!bang!", "#hash",       "line\nbreak", "trailing ",
        "trailing",    "É clair",     "é clair", "",       std::nullopt};
    const std::vector<OptText> statuses = {"open", "closed", "pending", std::nullopt, "open"};
    const std::vector<std::optional<double>> amounts = {0,   -0.0, 0.1,   0.30000000000000004, 0.3,  2.5,         -2.5,
                                                        100, 1e15, -1e15, 9007199254740992.0,  1e-7, std::nullopt};
    const std::vector<std::optional<bool>> paids = {true, false, std::nullopt};
    const std::vector<OptText> dates = {"2024-03-01T10:00:00Z",
                                        "2024-03-01T09:59:59.999Z",
                                        "2024-02-29T00:00:00Z",
                                        "2024-02-29T23:59:59.999Z",
                                        "2024-01-31T12:00:00.5Z",
                                        "2023-03-01T10:00:00Z",
                                        "2000-01-01T00:00:00Z",
                                        "1970-01-01T00:00:00Z",
                                        "2024-03-02T10:00:00Z",
                                        "2024-02-01T10:00:00.001Z",
                                        std::nullopt};
    using Tags = std::vector<std::string>;
    const std::vector<std::optional<Tags>> tags = {
        Tags{"red", "blue"},          Tags{"Red"}, Tags{}, std::nullopt, Tags{"50%"}, Tags{"a_b", "red"},
        Tags{"green", "blue", "red"}, Tags{"é"}};
    std::vector<Item> out;
    for (int i = 0; i < 36; ++i) {
      Item it;
      it.id = i + 1;
      it.name = names[i % names.size()];
      it.code = codes[(i * 5) % codes.size()];
      it.note = notes[(i * 7) % notes.size()];
      it.status = statuses[(i * 3) % statuses.size()];
      it.amount = amounts[(i * 5) % amounts.size()];
      it.paid = paids[(i / 2) % paids.size()];
      it.created = dates[(i * 7) % dates.size()];
      it.tags = tags[(i * 3) % tags.size()];
      out.push_back(std::move(it));
    }
    return out;
  }();
  return items;
}

template <class T>
json::Value Opt(const std::optional<T>& v) {
  if (!v) return json::Value();
  if constexpr (std::is_same_v<T, std::string>)
    return S(*v);
  else if constexpr (std::is_same_v<T, bool>)
    return B(*v);
  else
    return N(*v);
}

json::Value TagList(const std::vector<std::string>& tags) {
  std::vector<json::Value> v;
  for (const std::string& t : tags) v.push_back(S(t));
  return json::Value::Array(std::move(v));
}

// "{"a","b\"c"}": PostgreSQL's array input form.
std::string PgArrayLiteral(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// A MongoDB document: a null column is an explicit null on even ids and a
// missing member on odd ones, since the two must behave alike.
json::Value MongoDoc(const Item& it) {
  json::Value d = json::Value::Object();
  d.Add("_id", N(it.id));
  d.Add("id", N(it.id));
  auto put = [&](const char* key, json::Value v) {
    if (!v.IsNull() || it.id % 2 == 0) d.Add(key, std::move(v));
  };
  put("name", Opt(it.name));
  put("code", Opt(it.code));
  put("note", Opt(it.note));
  put("status", Opt(it.status));
  put("amount", Opt(it.amount));
  put("paid", Opt(it.paid));
  put("created", Opt(it.created));
  put("tags", it.tags ? TagList(*it.tags) : json::Value());
  return d;
}

// ------------------------------------------------------------------ trees

// splitmix64: the same sequence on every platform and library.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

 private:
  uint64_t s_;
};

// What a tree does that README names as a deliberate difference of `mongo`,
// so that only the rows it can affect are excused.
struct Differences {
  // Fields compared under a NOT over a group: Mongo adds no null guard there.
  std::set<std::string> notGroupFields;
  // `contains` on text fields that are not caseInsensitive: Mongo ignores
  // case, SQL does not. (field, operand as the back ends bind it)
  std::vector<std::pair<std::string, std::string>> foldedContains;
  // Date operands finer than a millisecond, cut to one by a BSON date.
  std::vector<std::string> subMillisecond;
};

struct Tree {
  json::Value ast;
  Differences diff;
  std::vector<std::pair<std::string, bool>> sort;  // field, descending by the rule of every back end
  std::optional<int64_t> limit, offset;
  std::string scope;  // the request's scope object, or empty
};

// The pattern operators twice: they are where wildcards and case meet.
const std::vector<std::string> kTextOps = {"equals", "notEquals", "contains",  "startsWith", "endsWith",   "in",
                                           "notIn",  "isNull",    "isNotNull", "contains",   "startsWith", "endsWith"};
const std::vector<std::string> kNumberOps = {"equals",  "notEquals", "gt",    "gte",    "lt",       "lte",
                                             "between", "in",        "notIn", "isNull", "isNotNull"};
const std::vector<std::string> kDateOps = {"before", "after", "between", "equals", "notEquals", "gt",
                                           "gte",    "lt",    "lte",     "in",     "notIn",     "isNull"};

const std::vector<std::string> kNameValues = {"anna", "ANNA", "Émile", "ÉMILE", "zoë", "a b", "a b ", "o'hara",
                                              "50%",  "a_b",  "%",     "_",     "\\",  "",    "x",    "AN"};
const std::vector<std::string> kCodeValues = {"ab-1", "AB_2", "a%b", "axb", "cd\\3", "x!y",   "ab", "%",
                                              "_",    "!",    "\\",  "#",   "é-1",   "AB-LO", "b"};
const std::vector<std::string> kNoteValues = {"50%",       "50",    "a_b",     "_",           "%", "\\",  "C:\\",
                                              "hello",     "HELLO", "World",   " ",           "!", "#",   "trailing",
                                              "trailing ", "é",     "É clair", "line\nbreak", "",  "axb", "x"};
const std::vector<std::string> kRegexValues = {"^[a-z]+ [a-z]+$", "^5", "%", "[0-9]", "r$", "^$", "b.*e", "A"};
const std::vector<std::string> kTagValues = {"red", "Red", "blue", "50%", "a_b", "é", "x", "%"};
const std::vector<double> kNumberValues = {0,     -0.0,   0.1,    0.3,   0.30000000000000004, 2.5,
                                           -2.5,  100,    1e15,   -1e15, 9007199254740992.0,  1e-7,
                                           1e300, -1e300, 5e-324, 99.5};
const std::vector<std::string> kDateValues = {
    "2024-03-01T10:00:00Z",     "2024-03-01T09:59:59.999Z",  "2024-03-01T09:59:59.9995Z",  "2024-02-29",
    "2024-02-29T23:59:59.999Z", "2024-03-01T11:00:00+01:00", "2024-02-29T19:00:00-05:00",  "2024-01-31T12:00:00.5Z",
    "2000-01-01T00:00:00Z",     "1970-01-01T00:00:00Z",      "2024-01-31T12:00:00.50001Z", "2024-03-02"};

class TreeMaker {
 public:
  explicit TreeMaker(uint64_t seed) : rng_(seed) {}

  Tree Make() {
    Tree t;
    diff_ = {};
    json::Value ast = json::Value::Object();
    ast.Add("version", S("1.0"));
    ast.Add("entity", S("item"));
    if (rng_.Chance(5)) {
      // A relative date a million units away resolves to no RFC 3339 year,
      // so every back end must fail alike.
      json::Value far = json::Value::Object();
      far.Add("type", S("comparison"));
      far.Add("field", S("created"));
      far.Add("operator", S("after"));
      json::Value v = json::Value::Object();
      v.Add("kind", S("relative_date"));
      v.Add("unit", S(rng_.Chance(50) ? "year" : "week"));
      v.Add("amount", json::Value::Int(rng_.Chance(50) ? 1000000 : -1000000));
      far.Add("value", std::move(v));
      json::Value children = json::Value::Array();
      children.Push(condition(1, false));
      children.Push(std::move(far));
      json::Value node = json::Value::Object();
      node.Add("type", S("logical"));
      node.Add("op", S(rng_.Chance(50) ? "AND" : "OR"));
      node.Add("children", std::move(children));
      ast.Add("filter", std::move(node));
    } else if (!rng_.Chance(8)) {
      ast.Add("filter", condition(0, false));
    }
    if (rng_.Chance(45)) {
      static const std::vector<std::string> kSortable = {"id",     "name",   "code", "note",
                                                         "status", "amount", "paid", "created"};
      static const std::vector<std::string> kDirs = {"asc", "desc", "ASC", "DESC", "Desc", "", "deſc"};
      json::Value sort = json::Value::Array();
      const size_t keys = 1 + rng_.Below(2);
      bool hasID = false;
      for (size_t i = 0; i < keys; ++i) {
        const std::string& f = rng_.Pick(kSortable);
        if (std::any_of(t.sort.begin(), t.sort.end(), [&](const auto& k) { return k.first == f; })) continue;
        const std::string& dir = rng_.Pick(kDirs);
        json::Value k = json::Value::Object();
        k.Add("field", S(f));
        k.Add("dir", S(dir));
        sort.Push(std::move(k));
        t.sort.emplace_back(f, text::EqualFold(dir, "DESC"));
        hasID = hasID || f == "id";
      }
      // A last unique key makes the order total, so every back end has
      // exactly one right page.
      if (!hasID) {
        const bool desc = rng_.Chance(50);
        json::Value k = json::Value::Object();
        k.Add("field", S("id"));
        k.Add("dir", S(desc ? "desc" : "asc"));
        sort.Push(std::move(k));
        t.sort.emplace_back("id", desc);
      }
      ast.Add("sort", std::move(sort));
    }
    static const std::vector<int64_t> kLimits = {0, 1, 2, 5, 10, 100};
    static const std::vector<int64_t> kOffsets = {0, 1, 3, 10, 40};
    if (rng_.Chance(50)) {
      t.limit = rng_.Pick(kLimits);
      ast.Add("limit", json::Value::Int(*t.limit));
    }
    if (rng_.Chance(35)) {
      t.offset = rng_.Pick(kOffsets);
      ast.Add("offset", json::Value::Int(*t.offset));
    }
    if (rng_.Chance(25)) {
      // The caller's scope joins the filter as an AND of equalities (or
      // lists) on declared fields, a case-insensitive one among them.
      static const std::vector<std::string> kScopes = {
          R"({"status":"open"})", R"({"status":["open","pending"]})", R"({"paid":true})",
          R"({"name":"ANNA"})",   R"({"amount":[0,2.5,100]})",        R"({"status":"closed","paid":false})"};
      t.scope = rng_.Pick(kScopes);
    }
    t.ast = std::move(ast);
    t.diff = std::move(diff_);
    return t;
  }

 private:
  json::Value condition(int depth, bool underNotGroup) {
    if (depth < 3 && rng_.Chance(depth == 0 ? 60 : 30)) {
      static const std::vector<std::string> kOps = {"AND", "OR", "NOT"};
      const std::string& op = rng_.Pick(kOps);
      json::Value node = json::Value::Object();
      node.Add("type", S("logical"));
      node.Add("op", S(op));
      json::Value children = json::Value::Array();
      if (op == "NOT") {
        // Whether the child is a group decides the Mongo difference, so
        // draw it first.
        const bool group = depth < 2 && rng_.Chance(50);
        children.Push(group ? logical(depth + 1, true) : comparison(underNotGroup));
      } else {
        const size_t n = 1 + rng_.Below(3);
        for (size_t i = 0; i < n; ++i) children.Push(condition(depth + 1, underNotGroup));
      }
      node.Add("children", std::move(children));
      return node;
    }
    return comparison(underNotGroup);
  }

  json::Value logical(int depth, bool underNotGroup) {
    json::Value node = json::Value::Object();
    node.Add("type", S("logical"));
    node.Add("op", S(rng_.Chance(50) ? "AND" : "OR"));
    json::Value children = json::Value::Array();
    const size_t n = 1 + rng_.Below(3);
    for (size_t i = 0; i < n; ++i) children.Push(condition(depth + 1, underNotGroup));
    node.Add("children", std::move(children));
    return node;
  }

  static json::Value value(const char* kind, json::Value v) {
    json::Value out = json::Value::Object();
    out.Add("kind", S(kind));
    out.Add("v", std::move(v));
    return out;
  }

  json::Value list(size_t max, const std::function<json::Value()>& one) {
    json::Value l = json::Value::Array();
    const size_t n = 1 + rng_.Below(max);
    for (size_t i = 0; i < n; ++i) l.Push(one());
    return l;
  }

  json::Value dateValue(const std::string& op) {
    if (rng_.Chance(30) && op != "in" && op != "notIn" && op != "between") {
      static const std::vector<std::string> kUnits = {"minute", "hour", "day", "week", "month", "year"};
      static const std::vector<int64_t> kAmounts = {-1, -7, -30, 0, 1, -1000000, 1000000};
      json::Value out = json::Value::Object();
      out.Add("kind", S("relative_date"));
      out.Add("unit", S(rng_.Pick(kUnits)));
      out.Add("amount", json::Value::Int(rng_.Pick(kAmounts)));
      return out;
    }
    auto one = [&] {
      const std::string& d = rng_.Pick(kDateValues);
      if (fractionDigits(d) > 3) diff_.subMillisecond.push_back(d);
      return S(d);
    };
    if (op == "between") {
      json::Value l = json::Value::Array();
      l.Push(one());
      l.Push(one());
      return value("array", std::move(l));
    }
    if (op == "in" || op == "notIn") return value("array", list(3, one));
    return value("date", one());
  }

  static size_t fractionDigits(std::string_view d) {
    const size_t dot = d.find('.');
    if (dot == std::string_view::npos) return 0;
    size_t n = 0;
    while (dot + 1 + n < d.size() && d[dot + 1 + n] >= '0' && d[dot + 1 + n] <= '9') ++n;
    return n;
  }

  json::Value comparison(bool underNotGroup) {
    static const std::vector<std::string> kFields = {"id",     "name",   "code", "note",    "note",
                                                     "status", "amount", "paid", "created", "tags"};
    const std::string& field = rng_.Pick(kFields);
    std::string op;
    std::optional<json::Value> v;
    auto text = [&](const std::vector<std::string>& pool, bool ci, std::string_view valueCase) {
      std::vector<std::string> ops = kTextOps;
      if (field == "note") ops.push_back("regex");
      op = rng_.Pick(ops);
      if (op == "regex") {
        v = value("string", S(rng_.Pick(kRegexValues)));
      } else if (op == "in" || op == "notIn") {
        v = value("array", list(3, [&] { return S(rng_.Pick(pool)); }));
      } else if (op != "isNull" && op != "isNotNull") {
        const std::string& s = rng_.Pick(pool);
        if (op == "contains" && !ci) diff_.foldedContains.emplace_back(field, config::ApplyCase(valueCase, s));
        v = value("string", S(s));
      }
    };
    if (field == "id" || field == "amount") {
      op = rng_.Pick(kNumberOps);
      auto num = [&] {
        if (field == "id") return N(static_cast<double>(rng_.Below(40)));
        const double d = rng_.Pick(kNumberValues);
        return d == 0 && std::signbit(d) ? N(kMinusZeroMark) : N(d);
      };
      if (op == "between") {
        json::Value l = json::Value::Array();
        l.Push(num());
        l.Push(num());
        v = value("array", std::move(l));
      } else if (op == "in" || op == "notIn") {
        v = value("array", list(3, num));
      } else if (op != "isNull" && op != "isNotNull") {
        v = value("number", num());
      }
    } else if (field == "name") {
      text(kNameValues, true, "");
    } else if (field == "code") {
      text(kCodeValues, false, "upper");
    } else if (field == "note") {
      text(kNoteValues, false, "");
    } else if (field == "status") {
      static const std::vector<std::string> kOps = {"equals", "notEquals", "in", "notIn", "isNull", "isNotNull"};
      static const std::vector<std::string> kStatus = {"open", "closed", "pending"};
      op = rng_.Pick(kOps);
      if (op == "in" || op == "notIn")
        v = value("array", list(2, [&] { return S(rng_.Pick(kStatus)); }));
      else if (op != "isNull" && op != "isNotNull")
        v = value("enum", S(rng_.Pick(kStatus)));
    } else if (field == "paid") {
      static const std::vector<std::string> kOps = {"equals", "notEquals", "isNull", "isNotNull"};
      op = rng_.Pick(kOps);
      if (op == "equals" || op == "notEquals") v = value("boolean", B(rng_.Chance(50)));
    } else if (field == "created") {
      op = rng_.Pick(kDateOps);
      if (op != "isNull") v = dateValue(op);
    } else {  // tags
      static const std::vector<std::string> kOps = {"contains", "containsAny", "containsAll", "isNull", "isNotNull"};
      op = rng_.Pick(kOps);
      if (op == "contains")
        v = value("string", S(rng_.Pick(kTagValues)));
      else if (op == "containsAny" || op == "containsAll")
        v = value("array", list(3, [&] { return S(rng_.Pick(kTagValues)); }));
    }
    if (underNotGroup) diff_.notGroupFields.insert(field);
    json::Value node = json::Value::Object();
    node.Add("type", S("comparison"));
    node.Add("field", S(field));
    node.Add("operator", S(op));
    if (v) node.Add("value", std::move(*v));
    return node;
  }

  Rng rng_;
  Differences diff_;
};

// ------------------------------------------------------------ responses

// What one back end wrote, reduced to what the back ends must share.
struct Written {
  bool success = false;
  std::string code;     // on failure
  std::string message;  // on failure
  std::string explain;
  std::vector<bool> descending;  // one per sort key
  int64_t limit = 0;             // 0: none
  int64_t offset = 0;
  json::Value response;  // the whole answer
  std::string shape;     // why the answer could not be read, if it could not

  std::string Paging() const {
    std::string dirs;
    for (bool d : descending) dirs += d ? " desc" : " asc";
    return fmt::format("limit {}, offset {}, order [{} ]", limit, offset, dirs);
  }
};

int64_t intOf(const json::Value* v) { return v != nullptr && v->IsNumber() ? static_cast<int64_t>(v->AsDouble()) : 0; }

// Reads the paging words back out of the SQL text: the directions after
// ORDER BY, then LIMIT and OFFSET. Values never reach the text, so these
// words can only be the generator's own.
void readSQL(const std::string& sql, Written& w) {
  const size_t order = sql.find(" ORDER BY ");
  size_t tail = sql.find(" LIMIT ", order == std::string::npos ? 0 : order);
  if (tail == std::string::npos) tail = sql.find(" OFFSET ", order == std::string::npos ? 0 : order);
  if (order != std::string::npos) {
    const std::string keys = sql.substr(order + 10, tail == std::string::npos ? std::string::npos : tail - order - 10);
    size_t at = 0;
    for (;;) {
      const size_t comma = keys.find(", ", at);
      const std::string key = keys.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      if (key.ends_with(" DESC"))
        w.descending.push_back(true);
      else if (key.ends_with(" ASC"))
        w.descending.push_back(false);
      else
        w.shape = "a sort key without ASC or DESC: " + key;
      if (comma == std::string::npos) break;
      at = comma + 2;
    }
  }
  if (const size_t l = sql.find(" LIMIT "); l != std::string::npos) {
    const std::string n = sql.substr(l + 7, sql.find(' ', l + 7) - l - 7);
    // The largest row count is MySQL's way of saying "no limit".
    w.limit = n == "18446744073709551615" ? 0 : std::stoll(n);
  }
  if (const size_t o = sql.find(" OFFSET "); o != std::string::npos) w.offset = std::stoll(sql.substr(o + 8));
}

void readDoc(const std::string& backend, const json::Value& doc, Written& w) {
  if (backend == "mongo") {
    if (const json::Value* sort = doc.Find("sort")) {
      for (const json::Value& k : sort->items()) {
        const int64_t order = intOf(k.Find("order"));
        if (order != 1 && order != -1) w.shape = "a sort key without order 1 or -1: " + Text(k);
        w.descending.push_back(order < 0);
      }
    }
    w.limit = intOf(doc.Find("limit"));
    w.offset = intOf(doc.Find("skip"));
    return;
  }
  if (const json::Value* sort = doc.Find("sort")) {
    for (const json::Value& k : sort->items()) {
      const json::Value* order = k.members().empty() ? nullptr : k.members().front().second.Find("order");
      if (order == nullptr || !order->IsString() || (order->str() != "asc" && order->str() != "desc")) {
        w.shape = "a sort key without order asc or desc: " + Text(k);
        continue;
      }
      w.descending.push_back(order->str() == "desc");
    }
  }
  w.limit = intOf(doc.Find("size"));
  w.offset = intOf(doc.Find("from"));
}

// Runs one request through the whole program, in-process, with the clock
// fixed.
Written RunRequest(const std::string& backend, const json::Value& config, const json::Value& ast,
                   const std::string& scope = {}) {
  std::istringstream in(fmt::format(R"({{"op":"generate","backend":"{}","config":{},"ast":{}{}}})", backend,
                                    Text(config), TreeText(ast), scope.empty() ? "" : ",\"scope\":" + scope));
  std::ostringstream out, err;
  engine::Factory engines = [](std::shared_ptr<const config::Config> cfg, engine::EngineOptions opts) {
    opts.Now = [] { return *text::ParseRFC3339(kNow); };
    return engine::New(std::move(cfg), std::move(opts));
  };
  cli::Main(
      {}, in, out, err, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, engines);
  Written w;
  auto resp = json::Parse(out.str());
  if (!resp || !resp->IsObject()) {
    w.shape = "not one JSON object: " + out.str() + err.str();
    return w;
  }
  w.response = std::move(*resp);
  const json::Value* ok = w.response.Find("success");
  w.success = ok != nullptr && ok->IsBool() && ok->AsBool();
  if (!w.success) {
    if (const json::Value* c = w.response.Find("code")) w.code = c->str();
    if (const json::Value* m = w.response.Find("message")) w.message = m->str();
    return w;
  }
  if (const json::Value* e = w.response.Find("explain")) w.explain = e->str();
  if (const json::Value* sql = w.response.Find("sql"); sql != nullptr && !sql->str().empty()) {
    readSQL(sql->str(), w);
  } else if (const json::Value* doc = w.response.Find("doc")) {
    readDoc(backend, *doc, w);
  } else {
    w.shape = "neither sql nor doc";
  }
  return w;
}

std::vector<json::Value> ArgsOf(const Written& w) {
  const json::Value* args = w.response.Find("args");
  return args == nullptr || !args->IsArray() ? std::vector<json::Value>{} : args->items();
}

// Empty when the document's own members keep the order of their record
// (only the maps inside are written in byte order), else what is out of
// place.
std::string memberOrderProblem(const std::string& backend, const json::Value& doc) {
  static const std::vector<std::string> kMongo = {"collection", "filter", "projection", "sort", "limit", "skip"};
  static const std::vector<std::string> kSearch = {"method", "index",   "path", "sourceType", "query",
                                                   "sort",   "_source", "size", "from"};
  const std::vector<std::string>& order = backend == "mongo" ? kMongo : kSearch;
  std::vector<std::string> keys;
  for (const json::Member& m : doc.members()) keys.push_back(m.first);
  std::vector<std::string> want;
  for (const std::string& k : order) {
    if (std::count(keys.begin(), keys.end(), k)) want.push_back(k);
  }
  if (keys == want) return {};
  return fmt::format("members [{}], want [{}]", fmt::join(keys, ", "), fmt::join(want, ", "));
}

// A message with the back end's own name as "<backend>". The word of value
// conversion names both and stays.
std::string WithoutBackendName(std::string msg, std::string_view name) {
  constexpr std::string_view kBoth = "elasticsearch/opensearch";
  std::string out;
  for (size_t at = 0; at < msg.size();) {
    if (msg.compare(at, kBoth.size(), kBoth) == 0) {
      out += kBoth;
      at += kBoth.size();
    } else if (msg.compare(at, name.size(), name) == 0) {
      out += "<backend>";
      at += name.size();
    } else {
      out += msg[at++];
    }
  }
  return out;
}

// A number written as "-0" in an explanation: the back ends bind 0.
bool explainsMinusZero(const std::string& explain) {
  for (size_t at = explain.find("-0"); at != std::string::npos; at = explain.find("-0", at + 1)) {
    const bool numberStart = at == 0 || !(std::isdigit(static_cast<unsigned char>(explain[at - 1])) ||
                                          explain[at - 1] == '.' || explain[at - 1] == 'e');
    const bool numberEnd = at + 2 == explain.size() ||
                           !(std::isdigit(static_cast<unsigned char>(explain[at + 2])) || explain[at + 2] == '.');
    if (numberStart && numberEnd) return true;
  }
  return false;
}

// ------------------------------------------------------------ row order

// Orders two rows by one column as every back end does, nulls aside:
// numbers by value (-0 equals 0), texts by code point, false before true,
// dates by instant.
int compareColumn(const Item& a, const Item& b, const std::string& f) {
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (f == "id") return cmp(a.id, b.id);
  if (f == "amount") return cmp(*a.amount, *b.amount);
  if (f == "paid") return cmp(*a.paid, *b.paid);
  if (f == "created") return cmp(*text::ParseRFC3339(*a.created), *text::ParseRFC3339(*b.created));
  const OptText& x = f == "name" ? a.name : f == "code" ? a.code : f == "note" ? a.note : a.status;
  const OptText& y = f == "name" ? b.name : f == "code" ? b.code : f == "note" ? b.note : b.status;
  return cmp(*x, *y);
}

bool isNullColumn(const Item& it, const std::string& f) {
  if (f == "id") return false;
  if (f == "name") return !it.name;
  if (f == "code") return !it.code;
  if (f == "note") return !it.note;
  if (f == "status") return !it.status;
  if (f == "amount") return !it.amount;
  if (f == "paid") return !it.paid;
  if (f == "created") return !it.created;
  return !it.tags;
}

const Item& itemByID(int id) { return Items().at(static_cast<size_t>(id - 1)); }

// Where a back end puts rows whose sort key is NULL (a missing member and an
// explicit null tie on MongoDB): PostgreSQL last in ascending order, MariaDB
// and MongoDB first.
enum class Nulls { LastAscending, FirstAscending };

// The page a back end must return: its selection in the order of the sort
// keys, with NULLs where README says that back end puts them (PostgreSQL
// last in ascending order, MariaDB and MongoDB first), then the offset and
// the limit.
std::vector<int> ExpectedPage(std::vector<int> selected, const Tree& t, Nulls nulls) {
  std::stable_sort(selected.begin(), selected.end(), [&](int ia, int ib) {
    const Item& a = itemByID(ia);
    const Item& b = itemByID(ib);
    for (const auto& [f, desc] : t.sort) {
      const bool na = isNullColumn(a, f), nb = isNullColumn(b, f);
      int c = 0;
      if (na || nb) {
        c = na == nb ? 0 : (na ? -1 : 1);           // null as the smallest value
        if (nulls == Nulls::LastAscending) c = -c;  // null as the largest
      } else {
        c = compareColumn(a, b, f);
      }
      if (desc) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  const size_t from = std::min<size_t>(selected.size(), static_cast<size_t>(t.offset.value_or(0)));
  size_t to = selected.size();
  if (t.limit && *t.limit > 0) to = std::min(to, from + static_cast<size_t>(*t.limit));
  return {selected.begin() + static_cast<std::ptrdiff_t>(from), selected.begin() + static_cast<std::ptrdiff_t>(to)};
}

// ------------------------------------------------ the deliberate differences

// Rows on which README lets `mongo` select differently from SQL for this
// tree, each for a named reason.
std::map<int, std::string> MongoExcused(const Tree& t) {
  std::map<int, std::string> out;
  for (const Item& it : Items()) {
    for (const std::string& f : t.diff.notGroupFields) {
      if (isNullColumn(it, f)) out.emplace(it.id, "NOT over a group adds no null guard (" + f + " is null)");
    }
    for (const auto& [f, s] : t.diff.foldedContains) {
      const OptText& v = f == "code" ? it.code : it.note;
      if (v && v->find(s) == std::string::npos && text::ToLower(*v).find(text::ToLower(s)) != std::string::npos) {
        out.emplace(it.id, "contains ignores case on mongo (" + f + ")");
      }
    }
    for (const std::string& d : t.diff.subMillisecond) {
      // The operand as a BSON date holds it: cut to milliseconds.
      const size_t dot = d.find('.');
      const std::string cut = d.substr(0, dot + 4) + d.substr(d.find_first_not_of("0123456789", dot + 1));
      if (it.created && *text::ParseRFC3339(*it.created) == *text::ParseRFC3339(cut)) {
        out.emplace(it.id, "a BSON date keeps milliseconds (" + d + ")");
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- fixture

class AgreementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> missing;
    for (const char* n : {"PALIMBRA_PG_DSN", "PALIMBRA_MYSQL_HOST", "PALIMBRA_MYSQL_PORT", "PALIMBRA_MYSQL_USER",
                          "PALIMBRA_MYSQL_PASSWORD", "PALIMBRA_MYSQL_DB"}) {
      if (Env(n).empty()) missing.emplace_back(n);
    }
    if (!missing.empty()) {
      why_ = fmt::format(
          "database settings missing: {} is not set. Start throwaway servers with `bash scripts/db.sh start` and "
          "`source` the env file it names, or set PALIMBRA_DB_TESTS=skip to skip the database tests",
          fmt::join(missing, ", "));
      return;
    }
    why_ = setUpPostgres();
    if (why_.empty()) why_ = setUpMariaDB();
  }

  static void TearDownTestSuite() {
    if (pg_) (void)pg_->Exec(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kPgSchema));
    if (my_) (void)my_->Exec(fmt::format("DROP TABLE IF EXISTS `{}`", kMyTable));
    pg_.reset();
    my_.reset();
  }

  void SetUp() override {
    if (why_.empty()) return;
    if (Env("PALIMBRA_DB_TESTS") == "skip") GTEST_SKIP() << why_;
    FAIL() << why_;
  }

  // Text columns use a UTF-8 collation that orders by code point, so LOWER,
  // ILIKE and ORDER BY treat text as MariaDB's binary collation and
  // JavaScript do.
  static std::string setUpPostgres() {
    auto conn = Postgres::Connect(Env("PALIMBRA_PG_DSN"));
    if (!conn) return conn.error().message();
    pg_ = std::move(*conn);
    auto st = pg_->Exec(fmt::format(R"(SET TimeZone = 'UTC';
      SET client_min_messages = warning;
      DROP SCHEMA IF EXISTS {0} CASCADE;
      CREATE SCHEMA {0};
      CREATE TABLE {0}.item (
        id integer PRIMARY KEY,
        name text COLLATE "C.utf8",
        code text COLLATE "C.utf8",
        note text COLLATE "C.utf8",
        status text COLLATE "C.utf8",
        amount double precision,
        paid boolean,
        created timestamptz,
        tags text[]))",
                                    kPgSchema));
    for (const Item& it : Items()) {
      if (!st) break;
      auto r = pg_->Query(fmt::format("INSERT INTO {}.item VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)", kPgSchema),
                          {N(it.id), Opt(it.name), Opt(it.code), Opt(it.note), Opt(it.status), Opt(it.amount),
                           Opt(it.paid), Opt(it.created), it.tags ? S(PgArrayLiteral(*it.tags)) : json::Value()});
      if (!r) st = failure::Fail(r.error());
    }
    if (!st) return "postgres: cannot build the test table: " + st.error().message();
    return {};
  }

  // utf8mb4_nopad_bin: case-sensitive, and "a" differs from "a ", as README
  // tells deployments to set it.
  static std::string setUpMariaDB() {
    MariaDB::Settings s;
    s.host = Env("PALIMBRA_MYSQL_HOST");
    s.port = static_cast<unsigned>(std::strtoul(Env("PALIMBRA_MYSQL_PORT").c_str(), nullptr, 10));
    s.user = Env("PALIMBRA_MYSQL_USER");
    s.password = Env("PALIMBRA_MYSQL_PASSWORD");
    s.database = Env("PALIMBRA_MYSQL_DB");
    if (!ast::ValidIdentPath(s.database)) return "PALIMBRA_MYSQL_DB must be a plain identifier, got " + s.database;
    auto conn = MariaDB::Connect(s);
    if (!conn) return conn.error().message();
    my_ = std::move(*conn);
    failure::Status st = my_->Exec("SET time_zone = '+00:00'");
    if (st) st = my_->Exec(fmt::format("DROP TABLE IF EXISTS `{}`", kMyTable));
    if (st) {
      st = my_->Exec(fmt::format(R"(CREATE TABLE `{}` (
        id INT PRIMARY KEY,
        name VARCHAR(100),
        code VARCHAR(100),
        note TEXT,
        status VARCHAR(20),
        amount DOUBLE,
        paid BOOLEAN,
        created DATETIME(6),
        tags JSON
      ) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin)",
                                 kMyTable));
    }
    for (const Item& it : Items()) {
      if (!st) break;
      json::Value created;
      if (it.created) {
        std::string t = *it.created;  // "2024-03-01T09:00:00.5Z" -> "2024-03-01 09:00:00.5"
        t[10] = ' ';
        t.pop_back();
        created = S(t);
      }
      auto r = my_->Query(fmt::format("INSERT INTO `{}` VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", kMyTable),
                          {N(it.id), Opt(it.name), Opt(it.code), Opt(it.note), Opt(it.status), Opt(it.amount),
                           Opt(it.paid), created, it.tags ? S(Text(TagList(*it.tags))) : json::Value()});
      if (!r) st = failure::Fail(r.error());
    }
    if (!st) return "mariadb: cannot build the test table: " + st.error().message();
    return {};
  }

  static inline std::unique_ptr<Postgres> pg_;
  static inline std::unique_ptr<MariaDB> my_;
  static inline std::string why_;
};

uint64_t Seed() {
  const std::string s = Env("PALIMBRA_AGREE_SEED");
  return s.empty() ? kDefaultSeed : std::strtoull(s.c_str(), nullptr, 0);
}

std::string Ids(const std::vector<int>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

std::vector<int> IdsOf(const Rows& rows) {
  std::vector<int> ids;
  for (const Row& r : rows) ids.push_back(std::stoi(r.at(0).value_or("-1")));
  return ids;
}

std::vector<int> Sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Reports the first few failures of each kind in full and counts the rest,
// so that a fault every tree meets does not bury the others in the log.
class Report {
 public:
  // Whether this failure of `kind` is to be reported in full.
  bool Full(const std::string& kind) { return ++counts_[kind] <= kInFull; }
  // One more failure for each kind that had more than were shown.
  void Close() const {
    for (const auto& [kind, n] : counts_) {
      if (n > kInFull) ADD_FAILURE() << kind << ": " << n - kInFull << " more like the above (" << n << " in all)";
    }
  }

 private:
  static constexpr int kInFull = 5;
  std::map<std::string, int> counts_;
};

// One tree's run on the three executable back ends: the page as asked and
// the whole selection without sort and paging.
struct Executed {
  std::optional<std::vector<int>> page, all;
  std::string error;
};

TEST_F(AgreementTest, BackEndsSelectAndDescribeAlike) {
  const uint64_t seed = Seed();
  const std::filesystem::path source = PALIMBRA_SOURCE_DIR;
  const std::string noEngine = testsupport::MongoEngineMissing(source);
  SCOPED_TRACE(fmt::format("seed {:#x} (PALIMBRA_AGREE_SEED replays it)", seed));

  std::vector<json::Value> configs;
  for (const std::string& d : kDefaults) {
    auto c = json::Parse(ConfigDoc(d));
    ASSERT_TRUE(c) << c.error().message();
    configs.push_back(std::move(*c));
  }
  // Every configuration loads: a tree without a filter works everywhere.
  for (size_t i = 0; i < configs.size(); ++i) {
    json::Value plain = json::Value::Object();
    plain.Add("version", S("1.0"));
    plain.Add("entity", S("item"));
    for (const std::string& b : kBackends) {
      Written w = RunRequest(b, configs[i], plain);
      ASSERT_TRUE(w.success) << kDefaults[i] << " on " << b << ": " << Text(w.response);
    }
  }

  TreeMaker maker(seed);
  std::vector<Tree> trees;
  for (int i = 0; i < kTrees; ++i) trees.push_back(maker.Make());

  // What the back ends wrote, and the SQL ones run at once.
  std::vector<std::map<std::string, Executed>> runs(trees.size());
  json::Value cases = json::Value::Array();
  std::vector<std::pair<size_t, bool>> caseOf;  // tree, whole selection
  Report report;
  int succeeded = 0, failed = 0;
  std::map<std::string, int> misordered;  // per back end; one failure for all
  std::map<std::string, std::string> misorderedFirst;
  for (size_t ti = 0; ti < trees.size(); ++ti) {
    const Tree& t = trees[ti];
    const std::string treeText = TreeText(t.ast);
    SCOPED_TRACE(fmt::format("tree {}: {}{}", ti, treeText, t.scope.empty() ? "" : "\nscope: " + t.scope));
    json::Value whole = t.ast;
    for (const char* k : {"sort", "limit", "offset"}) {
      auto& m = whole.members();
      m.erase(std::remove_if(m.begin(), m.end(), [&](const json::Member& e) { return e.first == k; }), m.end());
    }

    for (size_t ci = 0; ci < configs.size(); ++ci) {
      SCOPED_TRACE("defaults " + kDefaults[ci]);
      std::map<std::string, Written> w;
      for (const std::string& b : kBackends) w[b] = RunRequest(b, configs[ci], t.ast, t.scope);
      const Written& ref = w.at("sql");
      for (const std::string& b : kBackends) {
        const Written& x = w.at(b);
        if (!x.shape.empty() && report.Full("unreadable answer from " + b)) {
          ADD_FAILURE() << b << ": " << x.shape << "\n" << Text(x.response);
        }
        if (x.success != ref.success) {
          if (report.Full("success differs on " + b)) {
            ADD_FAILURE() << b << " vs sql: " << Text(x.response) << "\nsql: " << Text(ref.response);
          }
          continue;
        }
        if (!x.success) {
          if (x.code != ref.code && report.Full("code differs on " + b)) {
            EXPECT_EQ(x.code, ref.code) << b << ": " << x.message << "\nsql: " << ref.message;
          }
          continue;
        }
        if (x.Paging() != ref.Paging() && report.Full("sort directions, limit or offset differ on " + b)) {
          EXPECT_EQ(x.Paging(), ref.Paging()) << b << ": " << Text(x.response) << "\nsql: " << Text(ref.response);
        }
        if (x.explain != ref.explain && report.Full("explanation differs on " + b)) {
          EXPECT_EQ(x.explain, ref.explain) << b;
        }
        if (const json::Value* doc = x.response.Find("doc")) {
          if (std::string p = memberOrderProblem(b, *doc); !p.empty() && misordered[b]++ == 0) misorderedFirst[b] = p;
        }
      }
      // The search pair share one builder; only the name may differ.
      {
        const Written& es = w.at("elasticsearch");
        const Written& os = w.at("opensearch");
        if (es.success && os.success) {
          const std::string a = Text(*es.response.Find("doc")), b = Text(*os.response.Find("doc"));
          if (a != b && report.Full("elasticsearch and opensearch documents differ")) {
            EXPECT_EQ(a, b);
          }
        } else if (!es.success && !os.success) {
          const std::string a = WithoutBackendName(es.message, "elasticsearch");
          const std::string b = WithoutBackendName(os.message, "opensearch");
          if (a != b && report.Full("elasticsearch and opensearch messages differ")) {
            EXPECT_EQ(a, b);
          }
        }
      }
      if (!ref.success) {
        if (ci == 0) ++failed;
        continue;
      }
      if (ci == 0) ++succeeded;
      if (explainsMinusZero(ref.explain) && report.Full("-0 in the explanation")) {
        ADD_FAILURE() << "explanation: " << ref.explain;
      }
      // The explanation states the directions, limit and offset that run.
      std::vector<bool> meant;
      std::string dirs;
      for (size_t k = 0; k < t.sort.size(); ++k) {
        meant.push_back(t.sort[k].second);
        dirs += fmt::format("{}{} ({})", k == 0 ? ", sorted by " : ", ", t.sort[k].first,
                            t.sort[k].second ? "descending" : "ascending");
      }
      if (ref.descending != meant && report.Full("sort directions not as the tree means them")) {
        ADD_FAILURE() << Text(ref.response);
      }
      if (ref.explain.find(dirs) == std::string::npos && report.Full("explained sort")) {
        ADD_FAILURE() << "explanation: " << ref.explain << "\nexpected: " << dirs;
      }
      if (const size_t at = ref.explain.rfind(", limited to "); at != std::string::npos) {
        // "limited to 0" is how a tree's limit 0 reads: no limit, as the
        // back ends run it.
        const int64_t n = std::stoll(ref.explain.substr(at + 13));
        if (n != ref.limit && report.Full("explained limit")) {
          EXPECT_EQ(n, ref.limit) << "explanation: " << ref.explain;
        }
      }
      const std::string skipping =
          ref.offset > 0 ? fmt::format(", skipping the first {}", ref.offset) : ", skipping the first ";
      if ((ref.explain.find(skipping) != std::string::npos) != (ref.offset > 0) && report.Full("explained offset")) {
        ADD_FAILURE() << "offset " << ref.offset << ", explanation: " << ref.explain;
      }
      if (ci != 0) continue;

      // Run the page and the whole selection on the SQL servers; queue the
      // Mongo requests for one run of the engine. A back end that did not
      // generate has been reported above and is left out here.
      std::map<std::string, Written> wholeOf;
      for (const char* b : {"sql", "mysql", "mongo"}) wholeOf[b] = RunRequest(b, configs[0], whole, t.scope);
      auto onServer = [&](const std::string& b, auto& db) {
        Executed e;
        for (const Written* x : {&w.at(b), &wholeOf[b]}) {
          if (!x->success || x->response.Find("sql") == nullptr) {
            e.error = "did not generate a statement";
            return e;
          }
          auto rows = db->Query(x->response.Find("sql")->str(), ArgsOf(*x));
          if (!rows) {
            e.error = rows.error().message() + "\nstatement: " + Text(x->response);
            return e;
          }
          (x == &w.at(b) ? e.page : e.all) = IdsOf(*rows);
        }
        return e;
      };
      runs[ti]["sql"] = onServer("sql", pg_);
      runs[ti]["mysql"] = onServer("mysql", my_);
      if (!noEngine.empty()) continue;
      if (w.at("mongo").response.Find("doc") == nullptr || wholeOf["mongo"].response.Find("doc") == nullptr) {
        runs[ti]["mongo"].error = "did not generate a request";
        continue;
      }
      for (bool all : {false, true}) {
        json::Value one = json::Value::Object();
        one.Add("name", S(fmt::format("{}{}", ti, all ? " whole" : "")));
        one.Add("request", *(all ? wholeOf["mongo"] : w.at("mongo")).response.Find("doc"));
        cases.Push(std::move(one));
        caseOf.emplace_back(ti, all);
      }
    }
  }
  for (const auto& [b, n] : misordered) {
    ADD_FAILURE() << b << ": " << n << " documents out of record order, first: " << misorderedFirst[b];
  }
  // Most trees must mean something; a generator that failed them all would
  // agree with itself and prove nothing.
  EXPECT_GT(succeeded, kTrees * 3 / 4) << failed << " trees failed everywhere";

  if (noEngine.empty()) {
    json::Value input = json::Value::Object();
    input.Add("dateFields", json::Value::Array(std::vector<json::Value>{S("created")}));
    json::Value docs = json::Value::Array();
    for (const Item& it : Items()) docs.Push(MongoDoc(it));
    input.Add("docs", std::move(docs));
    input.Add("cases", std::move(cases));
    auto results = testsupport::RunMongoEngine(source, input);
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->items().size(), caseOf.size());
    for (size_t i = 0; i < caseOf.size(); ++i) {
      const json::Value& r = results->items()[i];
      Executed& e = runs[caseOf[i].first]["mongo"];
      if (const json::Value* err = r.Find("error")) {
        e.error += "engine rejected the request: " + err->str();
        continue;
      }
      const json::Value* found = r.Find("ids");
      if (found == nullptr || !found->IsArray()) {
        e.error += "the engine answered without ids: " + Text(r);
        continue;
      }
      std::vector<int> ids;
      for (const json::Value& id : found->items()) ids.push_back(static_cast<int>(id.AsDouble()));
      (caseOf[i].second ? e.all : e.page) = std::move(ids);
    }
  }

  int compared = 0, nullOrdered = 0;
  std::map<std::string, int> excusedBy;
  for (size_t ti = 0; ti < trees.size(); ++ti) {
    if (runs[ti].empty()) continue;
    const Tree& t = trees[ti];
    SCOPED_TRACE(fmt::format("tree {}: {}{}", ti, TreeText(t.ast), t.scope.empty() ? "" : "\nscope: " + t.scope));
    std::map<std::string, Executed>& r = runs[ti];
    bool ran = true;
    for (const auto& [b, e] : r) {
      if (!e.error.empty() && report.Full("did not run on " + b)) ADD_FAILURE() << b << ": " << e.error;
      ran = ran && e.error.empty() && e.page && e.all;
    }
    if (!ran) continue;
    ++compared;
    const std::vector<int> sqlAll = Sorted(*r["sql"].all);
    if (Sorted(*r["mysql"].all) != sqlAll && report.Full("mysql selects differently from sql")) {
      EXPECT_EQ(Sorted(*r["mysql"].all), sqlAll) << "mysql vs sql";
    }
    if (r.count("mongo")) {
      const std::map<int, std::string> excused = MongoExcused(t);
      std::vector<int> mongoKept, sqlKept;
      for (int id : Sorted(*r["mongo"].all)) {
        if (!excused.count(id)) mongoKept.push_back(id);
      }
      for (int id : sqlAll) {
        if (!excused.count(id)) sqlKept.push_back(id);
      }
      if (mongoKept != sqlKept && report.Full("mongo selects differently from sql")) {
        EXPECT_EQ(mongoKept, sqlKept) << "mongo vs sql, rows excused by README: "
                                      << fmt::format("{}", fmt::join(excused | std::views::keys, ", "));
      }
      // Count the reasons that did excuse a row here, to show each one is
      // needed.
      if (mongoKept == sqlKept) {
        std::vector<int> differing;
        const std::vector<int> mongoAll = Sorted(*r["mongo"].all);
        std::set_symmetric_difference(mongoAll.begin(), mongoAll.end(), sqlAll.begin(), sqlAll.end(),
                                      std::back_inserter(differing));
        std::set<std::string> why;
        for (int id : differing) why.insert(excused.at(id).substr(0, excused.at(id).find(" (")));
        for (const std::string& w : why) ++excusedBy[w];
      }
    }
    // Each page is the one its back end's documented order gives.
    bool nullKey = false;
    for (const auto& [b, e] : r) {
      for (int id : *e.all) {
        for (const auto& k : t.sort) nullKey = nullKey || isNullColumn(itemByID(id), k.first);
      }
      const std::vector<int> want = ExpectedPage(*e.all, t, b == "sql" ? Nulls::LastAscending : Nulls::FirstAscending);
      if (t.sort.empty()) {
        // Without a sort the page is any rows of the selection, as many as
        // the limit and offset leave.
        const bool inside = std::all_of(e.page->begin(), e.page->end(),
                                        [&](int id) { return std::count(e.all->begin(), e.all->end(), id) == 1; });
        if ((e.page->size() != want.size() || !inside) && report.Full("unsorted page on " + b)) {
          ADD_FAILURE() << b << ": page " << Ids(*e.page) << " of " << Ids(*e.all) << ", want " << want.size()
                        << " rows of it";
        }
      } else if (*e.page != want && report.Full("page on " + b)) {
        EXPECT_EQ(*e.page, want) << b << ": page of " << Ids(*e.all);
      }
    }
    if (nullKey) ++nullOrdered;
    // Where no NULL sorts and nothing is excused, the pages are the same.
    if (!t.sort.empty() && !nullKey && r.count("mongo") && MongoExcused(t).empty()) {
      for (const char* b : {"mysql", "mongo"}) {
        if (*r[b].page != *r["sql"].page && report.Full(std::string(b) + " pages differ from sql")) {
          EXPECT_EQ(*r[b].page, *r["sql"].page) << b << " vs sql";
        }
      }
    }
  }
  report.Close();
  fmt::print(
      "agreement: seed {:#x}, {} trees, {} generated everywhere, {} failed everywhere, {} run on the servers, "
      "{} ordering NULLs\n",
      seed, kTrees, succeeded, failed, compared, nullOrdered);
  for (const auto& [why, n] : excusedBy) fmt::print("agreement: {} trees select differently on mongo: {}\n", n, why);
  if (!noEngine.empty()) GTEST_SKIP() << "only sql and mysql were run: " << noEngine;
}

}  // namespace
}  // namespace palimbra::dbtest

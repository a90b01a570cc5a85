/*
 * Checks how a caller's scope becomes query filters, in two stages: Normalize turns a scope object
 * into sorted ScopeFilters or an ErrInvalidScope error, and Apply puts those filters in front of a
 * query's own conditions. Most Normalize tests feed JSON through J and a config from Cfg, then
 * compare encoded filters or whole error messages, so order and wording are held fixed too. The
 * Apply tests build condition trees by hand and compare node pointers, which shows what is shared
 * and what is new. The last test runs both stages in sequence.
 */
#include "scope/scope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "failure/identities.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "text/time.h"
#include "validate/values.h"

namespace palimbra::scope {
namespace {

using json::Value;

// Spliced into the field list by Cfg. Keys such as region, zone and org.region are absent here, so
// the tests use them as undeclared keys, while org.unit shows that a declared name may itself
// contain a dot.
constexpr const char* kFields = R"(
  {"name": "tenant_id", "type": "string"},
  {"name": "user_id", "type": "string"},
  {"name": "tags", "type": "array"},
  {"name": "scores", "type": "array", "itemType": "number"},
  {"name": "status", "type": "enum", "values": ["active", "closed"]},
  {"name": "created", "type": "date"},
  {"name": "amount", "type": "number", "validators": {"min": 0, "max": 100}},
  {"name": "flag", "type": "boolean"},
  {"name": "org.unit", "type": "string"}
)";

// Builds the config from JSON text with policy pasted in as is, so policy must itself be a JSON
// object; {} leaves the limits at their defaults.
std::shared_ptr<const config::Config> Cfg(const std::string& policy = "{}") {
  auto cfg = config::ParseConfig(std::string(R"({"entity": "Account", "fields": [)") + kFields + R"(], "policy": )" +
                                 policy + "}");
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return *cfg;
}

// A parse failure is recorded against the running test and a default Value is returned, so the
// caller goes on instead of stopping here.
Value J(const std::string& text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message();
  return v.value_or(Value());
}

// The filters in their JSON form, as one document.
std::string Encoded(const ScopeFilters& filters) {
  // Comparing one encoded text checks order, operator, kind, value and declared flag of the
  // filters together.
  Value arr = Value::Array();
  for (const ScopeFilter& f : filters) arr.Push(ToJSON(f));
  auto text = json::Encode(arr);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Gives the expected encoding of one filter. The value is raw JSON and nothing is escaped, so
// field and op must be plain text; the member order has to match what ToJSON writes, because the
// comparison is on text.
std::string Filter(const std::string& field, const std::string& op, const std::string& value, bool declared) {
  return R"({"field":")" + field + R"(","operator":")" + op + R"(","value":)" + value + R"(,"declared":)" +
         (declared ? "true" : "false") + "}";
}

// The operator follows from field type and value shape. On an array field one value gives contains
// and a list gives containsAny; elsewhere, declared or not, one value gives equals and a list
// gives in, even a list of one such as [0]. Filters come out sorted by field name, so {"b": 1,
// "a": true} yields a before b. Blanks around a key are dropped, but " acme " as a value keeps its
// own. Zero and false still produce filters; a null scope acts like an empty one.
TEST(NormalizeTest, AcceptedScopes) {
  auto cfg = Cfg();
  struct Case {
    const char* scope;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"tenant_id": "acme"})", "[" + Filter("tenant_id", "equals", R"({"kind":"string","v":"acme"})", true) + "]"},
      {R"({"tenant_id": ["a", "b"]})",
       "[" + Filter("tenant_id", "in", R"({"kind":"array","v":["a","b"]})", true) + "]"},
      {R"({"tags": "x"})", "[" + Filter("tags", "contains", R"({"kind":"string","v":"x"})", true) + "]"},
      {R"({"tags": ["x", "y"]})", "[" + Filter("tags", "containsAny", R"({"kind":"array","v":["x","y"]})", true) + "]"},
      {R"({"scores": 3})", "[" + Filter("scores", "contains", R"({"kind":"number","v":3})", true) + "]"},
      {R"({"region": "eu"})", "[" + Filter("region", "equals", R"({"kind":"string","v":"eu"})", false) + "]"},
      {R"({"b": 1, "a": true})", "[" + Filter("a", "equals", R"({"kind":"boolean","v":true})", false) + "," +
                                     Filter("b", "equals", R"({"kind":"number","v":1})", false) + "]"},
      {R"({"amount": 0, "flag": false})", "[" + Filter("amount", "equals", R"({"kind":"number","v":0})", true) + "," +
                                              Filter("flag", "equals", R"({"kind":"boolean","v":false})", true) + "]"},
      {R"({"amount": [0]})", "[" + Filter("amount", "in", R"({"kind":"array","v":[0]})", true) + "]"},
      {R"({"status": "active"})", "[" + Filter("status", "equals", R"({"kind":"enum","v":"active"})", true) + "]"},
      // List elements keep their own kinds; only single texts are coerced.
      {R"({"status": ["active"]})", "[" + Filter("status", "in", R"({"kind":"array","v":["active"]})", true) + "]"},
      {R"({"created": "2024-05-01"})",
       "[" + Filter("created", "equals", R"({"kind":"date","v":"2024-05-01"})", true) + "]"},
      {R"({" tenant_id\t": " acme "})",
       "[" + Filter("tenant_id", "equals", R"({"kind":"string","v":" acme "})", true) + "]"},
      {R"({"org.unit": "u1", "org.region": 2.5})",
       "[" + Filter("org.region", "equals", R"({"kind":"number","v":2.5})", false) + "," +
           Filter("org.unit", "equals", R"({"kind":"string","v":"u1"})", true) + "]"},
      {R"({"region": [1, "a", false]})",
       "[" + Filter("region", "in", R"({"kind":"array","v":[1,"a",false]})", false) + "]"},
      // As when a JSON object is read into a map: the last repeat wins.
      {R"({"region": 1, "region": "x"})",
       "[" + Filter("region", "equals", R"({"kind":"string","v":"x"})", false) + "]"},
      {R"({})", "[]"},
      {R"(null)", "[]"},
  };
  for (const Case& c : cases) {
    auto got = Normalize(J(c.scope), *cfg);
    ASSERT_TRUE(got.has_value()) << c.scope << ": " << got.error().message();
    EXPECT_EQ(Encoded(*got), c.want) << c.scope;
  }
}

TEST(NormalizeTest, FilterFieldsAndKeys) {
  auto cfg = Cfg();
  auto got = Normalize(J(R"({"tenant_id": "acme", " region": ["eu"]})"), *cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // region is given second and with a leading blank, yet comes first under its trimmed name.
  const ScopeFilter& region = got->At(0);
  EXPECT_EQ(region.Field, "region");
  EXPECT_EQ(region.Operator, "in");
  EXPECT_EQ(region.Value.Kind, "array");
  EXPECT_FALSE(region.Declared);
  const ScopeFilter& tenant = got->At(1);
  EXPECT_EQ(tenant.Field, "tenant_id");
  EXPECT_EQ(tenant.Operator, "equals");
  EXPECT_EQ(tenant.Value.Kind, "string");
  EXPECT_EQ(tenant.Value.AsString(), std::make_pair(std::string("acme"), true));
  EXPECT_TRUE(tenant.Declared);
  EXPECT_EQ(Keys(*got), (std::vector<std::string>{"region", "tenant_id"}));
  EXPECT_TRUE(Keys({}).empty());
}

struct ErrorCase {
  const char* name;
  std::string policy;
  std::string scope;
  std::string want;
};

// Each case gets its own config, because the policy varies. Besides the text, the error must match
// ErrInvalidScope. An ASSERT returns from this helper alone, so a wrongly accepted scope ends the
// table but not the calling test.
void ExpectScopeErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto cfg = Cfg(c.policy);
    auto got = Normalize(J(c.scope), *cfg);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_TRUE(got.error().Is(failure::ErrInvalidScope)) << c.name;
  }
}

TEST(NormalizeTest, KeyErrors) {
  ExpectScopeErrors({
      {"empty key", "{}", R"({"": "x"})", "invalid scope: a scope key is empty; every key must name a field"},
      {"blank key", "{}", R"({" \u00a0 ": "x"})", "invalid scope: a scope key is empty; every key must name a field"},
      {"hyphen", "{}", R"({"tenant-id": "x"})",
       "invalid scope: key \"tenant-id\" is not a valid field name; a scope key must be one or more "
       "dot-separated identifiers (letters, digits and underscores, not starting with a digit)"},
      {"quoted as given", "{}", R"({" 1abc\n": "x"})",
       "invalid scope: key \" 1abc\\n\" is not a valid field name; a scope key must be one or more "
       "dot-separated identifiers (letters, digits and underscores, not starting with a digit)"},
      {"empty segment", "{}", R"({"org..unit": "x"})",
       "invalid scope: key \"org..unit\" is not a valid field name; a scope key must be one or more "
       "dot-separated identifiers (letters, digits and underscores, not starting with a digit)"},
      {"duplicate after trimming", "{}", R"({"tenant_id": "a", " tenant_id": "b"})",
       "invalid scope: keys \" tenant_id\" and \"tenant_id\" both name field \"tenant_id\"; remove one"},
      {"first key in byte order wins", "{}", R"({"b": "", "a-": "x"})",
       "invalid scope: key \"a-\" is not a valid field name; a scope key must be one or more "
       "dot-separated identifiers (letters, digits and underscores, not starting with a digit)"},
      {"first key in byte order wins, other way", "{}", R"({"b-": "x", "a": ""})",
       "invalid scope: field \"a\" has an empty value; a scope value must not be blank (omit the key "
       "to skip the filter, or pass a real value)"},
  });
}

TEST(NormalizeTest, ValueShapeErrors) {
  const std::string unsupported = "; use a string, number, bool, timestamp, or a slice of those";
  const std::string bad_element = "; list elements must be strings, numbers, bools, or timestamps";
  ExpectScopeErrors({
      {"null", "{}", R"({"tenant_id": null})",
       "invalid scope: field \"tenant_id\" has a nil value; omit the key to skip the filter, or pass an "
       "explicit value"},
      {"null undeclared", "{}", R"({"region": null})",
       "invalid scope: field \"region\" has a nil value; omit the key to skip the filter, or pass an "
       "explicit value"},
      {"empty text", "{}", R"({"tenant_id": ""})",
       "invalid scope: field \"tenant_id\" has an empty value; a scope value must not be blank (omit "
       "the key to skip the filter, or pass a real value)"},
      {"spaces", "{}", R"({"region": " \t\u3000"})",
       "invalid scope: field \"region\" has an empty value; a scope value must not be blank (omit the "
       "key to skip the filter, or pass a real value)"},
      {"empty list", "{}", R"({"tenant_id": []})",
       "invalid scope: field \"tenant_id\" has an empty list; a list must hold at least one value "
       "(omit the key to skip the filter)"},
      {"object", "{}", R"({"tenant_id": {"a": 1}})",
       "invalid scope: field \"tenant_id\" has unsupported value type object" + unsupported},
      {"object undeclared", "{}", R"({"region": {}})",
       "invalid scope: field \"region\" has unsupported value type object" + unsupported},
      {"blank element", "{}", R"({"tenant_id": ["a", "  "]})",
       "invalid scope: field \"tenant_id\" element 1 is empty; a scope value must not be blank "
       "(remove the element, or pass a real value)"},
      {"nested list", "{}", R"({"tenant_id": ["a", ["b"]]})",
       "invalid scope: field \"tenant_id\" element 1 has unsupported value type array" + bad_element},
      {"null element", "{}", R"({"region": [null]})",
       "invalid scope: field \"region\" element 0 has unsupported value type null" + bad_element},
      {"object element", "{}", R"({"region": [1, 2, {}]})",
       "invalid scope: field \"region\" element 2 has unsupported value type object" + bad_element},
      {"not an object", "{}", R"(["tenant_id"])",
       "invalid scope: the scope must be an object that maps field names to values, got array"},
      {"text scope", "{}", R"("acme")",
       "invalid scope: the scope must be an object that maps field names to values, got string"},
  });
}

// A declared key goes through the value checks of its field type, and findings carry a path such
// as scope.amount. Text is not turned into a number or boolean, so "12" fails on amount, and enum
// values are case-sensitive. In [1, "x", 200, 50] two elements fail, "x" for its type and 200 for
// exceeding 100, and both findings are joined in one error.
TEST(NormalizeTest, DeclaredValuesAreChecked) {
  ExpectScopeErrors({
      {"not a date", "{}", R"({"created": "05/01/2024"})",
       "invalid scope: scope.created: value text \"05/01/2024\" is not compatible with field type \"date\""},
      {"enum domain", "{}", R"({"status": "Active"})",
       "invalid scope: scope.status: \"Active\" is not a valid value for \"status\" (allowed: active, closed)"},
      {"text on number", "{}", R"({"amount": "12"})",
       "invalid scope: scope.amount: value text \"12\" is not compatible with field type \"number\""},
      {"below minimum", "{}", R"({"amount": -0.5})", "invalid scope: scope.amount: value -0.5 is below minimum 0"},
      {"text on boolean", "{}", R"({"flag": "true"})",
       "invalid scope: scope.flag: value text \"true\" is not compatible with field type \"boolean\""},
      {"bool on string", "{}", R"({"tenant_id": true})",
       "invalid scope: scope.tenant_id: value boolean true is not compatible with field type \"string\""},
      {"list too long", R"({"maxListLength": 3})", R"({"tenant_id": ["a", "b", "c", "d"]})",
       "invalid scope: scope.tenant_id: operator \"in\" was given 4 values, above the limit of 3"},
      {"list too long on array field", R"({"maxListLength": 1})", R"({"tags": ["a", "b"]})",
       "invalid scope: scope.tags: operator \"containsAny\" was given 2 values, above the limit of 1"},
      {"every finding of a list, joined", "{}", R"({"amount": [1, "x", 200, 50]})",
       "invalid scope: scope.amount.value[1]: element 1 is not a valid number; scope.amount: value 200 "
       "is above maximum 100"},
      {"array item type", "{}", R"({"scores": ["x"]})",
       "invalid scope: scope.scores.value[0]: element 0 is not a valid number"},
      {"value length", R"({"maxValueLength": 4})", R"({"tenant_id": "abcde"})",
       "invalid scope: scope.tenant_id: value is 5 characters, above the limit of 4"},
  });
}

// The policy allows 2 list items and 2 characters, while region has 3 items of 3 characters and
// zone has 12 characters; both pass because neither key names a configured field.
TEST(NormalizeTest, UndeclaredKeysAreNotChecked) {
  auto cfg = Cfg(R"({"maxListLength": 2, "maxValueLength": 2})");
  auto got = Normalize(J(R"({"region": ["abc", "def", "ghi"], "zone": "far too long"})"), *cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_FALSE(got->At(0).Declared);
  EXPECT_FALSE(got->At(1).Declared);
}

// A key that names no configured field is not checked, but its list is
// bounded: by kMaxUndeclaredList, or by maxListLength when that is larger,
// and never beyond what any list may hold.
TEST(NormalizeTest, UndeclaredListsAreBounded) {
  // Makes a scope whose zone key lists the numbers 0 to n - 1; n = 0 gives an empty list, which
  // Normalize would refuse for that key.
  auto numbers = [](size_t n) {
    Value arr = Value::Array();
    for (size_t i = 0; i < n; ++i) arr.Push(Value::Number(static_cast<double>(i)));
    Value scope = Value::Object();
    scope.Add("zone", std::move(arr));
    return scope;
  };
  struct Case {
    std::string policy;
    size_t n;
    size_t limit;  // 0: accepted
  };
  // A negative maxListLength does not lift the bound for undeclared keys, which stays at
  // kMaxUndeclaredList. With maxListLength at 1100000, a list of that very length still fails,
  // because kMaxListItems caps whatever the policy allows.
  const Case cases[] = {
      {"{}", kMaxUndeclaredList, 0},
      {"{}", kMaxUndeclaredList + 1, kMaxUndeclaredList},
      {R"({"maxListLength": -1})", kMaxUndeclaredList + 1, kMaxUndeclaredList},
      {R"({"maxListLength": 1100000})", kMaxUndeclaredList, 0},
      {R"({"maxListLength": 1100000})", 1100000, static_cast<size_t>(validate::kMaxListItems)},
  };
  for (const Case& c : cases) {
    auto cfg = Cfg(c.policy);
    auto got = Normalize(numbers(c.n), *cfg);
    if (c.limit == 0) {
      ASSERT_TRUE(got.has_value()) << c.policy << " " << c.n << ": " << got.error().message();
      EXPECT_EQ(got->At(0).Value.V->items().size(), c.n);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.policy << " " << c.n;
    EXPECT_EQ(got.error().message(), fmt::format("invalid scope: field \"zone\" has {} values, above the limit of {} "
                                                 "for a key that names no configured field",
                                                 c.n, c.limit));
  }
  // A declared key's list is held to the same bound by the value check.
  Value declared = numbers(0);
  Value texts = Value::Array();
  // The <= makes one item more than kMaxListItems, the shortest list over the bound.
  for (int64_t i = 0; i <= validate::kMaxListItems; ++i) texts.Push(Value::String("t"));
  declared.Add("tenant_id", std::move(texts));
  // With -1 the policy sets no limit of its own for a declared key, so the message names
  // kMaxListItems. The temporary config lives until the end of this statement, past the call.
  auto got = Normalize(declared, *Cfg(R"({"maxListLength": -1})"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            fmt::format("invalid scope: scope.tenant_id: operator \"in\" was given {} values, above the limit of {}",
                        validate::kMaxListItems + 1, validate::kMaxListItems));
}

TEST(NormalizeTest, ListLimits) {
  auto cfg = Cfg();
  // Puts the same list under a declared and an undeclared key. The first Add leaves arr usable and
  // the second moves from it, so their order matters.
  auto list = [](size_t n) {
    Value arr = Value::Array();
    for (size_t i = 0; i < n; ++i) arr.Push(Value::String("t" + std::to_string(i)));
    Value scope = Value::Object();
    scope.Add("tenant_id", arr);
    scope.Add("region", std::move(arr));
    return scope;
  };
  // The default limit is 500 items for a declared key. region sorts before tenant_id but raises no
  // error at 501, so the message is about tenant_id; for the same reason At(1) below is tenant_id.
  auto ok = Normalize(list(500), *cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->At(1).Value.V->items().size(), 500u);
  auto too_long = Normalize(list(501), *cfg);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "invalid scope: scope.tenant_id: operator \"in\" was given 501 values, above the limit of 500");

  // An undeclared key has no limit at all.
  Value big = Value::Array();
  // 200000 items are over the 500 that a declared key allows by default, but within
  // kMaxUndeclaredList. The size and the last item, 199999, show that the list is not cut short.
  for (int i = 0; i < 200000; ++i) big.Push(Value::Number(i));
  Value scope = Value::Object();
  scope.Add("region", std::move(big));
  auto huge = Normalize(scope, *cfg);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->At(0).Value.V->items().size(), 200000u);
  EXPECT_EQ(huge->At(0).Value.V->items().back().AsDouble(), 199999);
}

// The scopes are built in code because JSON text has no way to write NaN or infinity. The byte
// \xff is not valid UTF-8 and shows up escaped in the message. Infinity on amount gets the
// finite-number message and not the one for its maximum of 100, so the number check comes first.
TEST(NormalizeTest, BuiltValuesThatRequestsCannotCarry) {
  auto cfg = Cfg();
  struct Case {
    const char* name;
    Value scope;
    std::string want;
  };
  auto one = [](std::string key, Value v) {
    Value o = Value::Object();
    o.Add(std::move(key), std::move(v));
    return o;
  };
  const std::vector<Case> cases = {
      {"ill-formed key", one("\xff", Value::String("x")),
       "invalid scope: key \"\\xff\" is not a valid field name; a scope key must be one or more "
       "dot-separated identifiers (letters, digits and underscores, not starting with a digit)"},
      {"NaN", one("region", Value::Number(std::nan(""))),
       "invalid scope: field \"region\" has a number outside the range of a 64-bit float; pass a finite number"},
      {"infinity", one("amount", Value::Number(std::numeric_limits<double>::infinity())),
       "invalid scope: field \"amount\" has a number outside the range of a 64-bit float; pass a finite number"},
      {"infinite element", one("region", Value::Array({Value::Number(1), Value::Number(-HUGE_VAL)})),
       "invalid scope: field \"region\" element 1 is a number outside the range of a 64-bit float; "
       "pass a finite number"},
  };
  for (const Case& c : cases) {
    auto got = Normalize(c.scope, *cfg);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// Here the scope is the C++ Scope type, which can hold an Instant directly, alone or in a list
// beside JSON values. Instants are written in UTC with whole seconds: 10:30:00.987+02:00 loses two
// hours and its fraction and becomes 08:30:00Z.
TEST(NormalizeTest, Timestamps) {
  auto cfg = Cfg();
  const text::Instant t = *text::ParseRFC3339("2024-05-01T10:30:00.987+02:00");
  const text::Instant u = *text::ParseRFC3339("2024-06-01T00:00:00Z");

  // On the declared date field the instant has kind date, but inside a list it becomes plain text
  // next to "x".
  auto got = Normalize(Scope{{"created", t},
                             {"region", std::vector<ScopeElem>{t, Value::String("x")}},
                             {"tenant_id", Value::String("acme")}},
                       *cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Encoded(*got), "[" + Filter("created", "equals", R"({"kind":"date","v":"2024-05-01T08:30:00Z"})", true) +
                               "," +
                               Filter("region", "in", R"({"kind":"array","v":["2024-05-01T08:30:00Z","x"]})", false) +
                               "," + Filter("tenant_id", "equals", R"({"kind":"string","v":"acme"})", true) + "]");

  auto dates = Normalize(Scope{{"created", std::vector<ScopeElem>{t, u}}}, *cfg);
  ASSERT_TRUE(dates.has_value()) << dates.error().message();
  EXPECT_EQ(dates->At(0).Operator, "in");

  // An instant keeps its date kind in the check, so a number field refuses it, and the message
  // shows the UTC form.
  auto on_number = Normalize(Scope{{"amount", t}}, *cfg);
  ASSERT_FALSE(on_number.has_value());
  EXPECT_EQ(on_number.error().message(),
            "invalid scope: scope.amount: value date \"2024-05-01T08:30:00Z\" is not compatible with "
            "field type \"number\"");

  auto empty_list = Normalize(Scope{{"region", std::vector<ScopeElem>{}}}, *cfg);
  ASSERT_FALSE(empty_list.has_value());
  EXPECT_EQ(empty_list.error().message(),
            "invalid scope: field \"region\" has an empty list; a list must hold at least one value "
            "(omit the key to skip the filter)");

  auto nested = Normalize(Scope{{"region", std::vector<ScopeElem>{Value::Array({})}}}, *cfg);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(),
            "invalid scope: field \"region\" element 0 has unsupported value type array; list elements "
            "must be strings, numbers, bools, or timestamps");
}

// The requirement is checked first and looks only at which keys are present, after trimming on
// both sides: " user_id " in the config matches user_id in the scope. A missing key is therefore
// reported even when another key is malformed, as with bad-key, and a null user_id counts as
// present and fails later for its value. Mode any wants at least one key that is not blank, so a
// scope with only a blank key is treated like no scope at all.
TEST(NormalizeTest, RequiredScope) {
  const std::string fields = R"({"requiredScope": {"mode": "fields", "fields": ["tenant_id", " user_id "]}})";
  const std::string any = R"({"requiredScope": {"mode": "any"}})";
  ExpectScopeErrors({
      {"one missing", fields, R"({"user_id": "u"})",
       "invalid scope: this config requires scope key(s) \"tenant_id\", which the scope did not "
       "provide; pass a value for each"},
      {"all missing, listed order", fields, R"({})",
       "invalid scope: this config requires scope key(s) \"tenant_id\", \"user_id\", which the scope "
       "did not provide; pass a value for each"},
      {"absent scope", fields, "null",
       "invalid scope: this config requires scope key(s) \"tenant_id\", \"user_id\", which the scope "
       "did not provide; pass a value for each"},
      {"checked before the keys", fields, R"({"bad-key": 1, "user_id": "u"})",
       "invalid scope: this config requires scope key(s) \"tenant_id\", which the scope did not "
       "provide; pass a value for each"},
      {"present whatever its value", fields, R"({" tenant_id ": "t", "user_id": null})",
       "invalid scope: field \"user_id\" has a nil value; omit the key to skip the filter, or pass an "
       "explicit value"},
      {"any: empty", any, R"({})",
       "invalid scope: this config requires a scope, but none was passed; pass the caller's "
       "tenant/user predicate as the scope argument"},
      {"any: absent", any, "null",
       "invalid scope: this config requires a scope, but none was passed; pass the caller's "
       "tenant/user predicate as the scope argument"},
      {"any: only a blank key", any, R"({"  ": "x"})",
       "invalid scope: this config requires a scope, but none was passed; pass the caller's "
       "tenant/user predicate as the scope argument"},
  });
  auto cfg_any = Cfg(any);
  // An undeclared key is enough for mode any.
  auto got = Normalize(J(R"({"anything": 1})"), *cfg_any);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto cfg_fields = Cfg(fields);
  auto both = Normalize(J(R"({"user_id": "u", "tenant_id": "t", "extra": true})"), *cfg_fields);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(Keys(*both), (std::vector<std::string>{"extra", "tenant_id", "user_id"}));
}

// ---------------------------------------------------------------------------
// Apply

ast::ConditionPtr Cmp(std::string field) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "comparison";
  c->Field = std::move(field);
  c->Operator = "equals";
  ast::Value v;
  v.Kind = "number";
  v.V = Value::Number(1);
  c->Value = v;
  return c;
}
// op is stored exactly as given, which lets Shapes build a node with "and"; kids are shared
// pointers, so one node may sit under several parents.
ast::ConditionPtr Logic(std::string op, std::vector<ast::ConditionPtr> kids) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "logical";
  c->Op = std::move(op);
  c->Children = std::move(kids);
  return c;
}
// The value is derived from the field, v-s1 for s1, so a node built from the wrong filter shows up
// in ExpectScopeNode.
ScopeFilter SF(std::string field) {
  ast::Value v;
  v.Kind = "string";
  v.V = Value::String("v-" + field);
  return ScopeFilter{field, "equals", v, true};
}

// Fills the members besides the filter with fixed values, such as limit 10 and offset 2, so that
// one lost in Apply is noticed. A null filter means a query without conditions.
ast::Query Q(ast::ConditionPtr filter) {
  ast::Query q;
  q.Version = "1.0";
  q.Entity = "Account";
  q.Select = {"tenant_id"};
  q.Sort = {{"created", "DESC"}};
  q.Limit = 10;
  q.Offset = 2;
  q.Filter = std::move(filter);
  return q;
}

// A scope node is a comparison that repeats its filter's field, operator and value and carries the
// Scoped mark. The first ASSERT keeps a null node from being read, but leaves only this helper.
void ExpectScopeNode(const ast::ConditionPtr& n, const ScopeFilter& f) {
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->Scoped);
  EXPECT_EQ(n->Type, "comparison");
  EXPECT_EQ(n->Field, f.Field);
  EXPECT_EQ(n->Operator, f.Operator);
  ASSERT_TRUE(n->Value.has_value());
  EXPECT_EQ(n->Value->Kind, f.Value.Kind);
  EXPECT_EQ(n->Value->V, f.Value.V);
}

// An AND at the root is widened, not nested: scope s and AND(a, b) give AND(s, a, b). Apply does
// this in a new root and reuses the child nodes.
TEST(ApplyTest, MergesIntoAnd) {
  auto a = Cmp("a"), b = Cmp("b");
  auto root = Logic("AND", {a, b});
  ast::Query q = Q(root);
  const ScopeFilter s = SF("s");
  ast::Query out = Apply(q, {s});

  ASSERT_EQ(out.Filter->Type, "logical");
  EXPECT_EQ(out.Filter->Op, "AND");
  // The mark belongs to the added comparisons, not to the AND that joins them.
  EXPECT_FALSE(out.Filter->Scoped);
  ASSERT_EQ(out.Filter->Children.size(), 3u);
  ExpectScopeNode(out.Filter->Children[0], s);
  EXPECT_EQ(out.Filter->Children[1], a);  // the caller's nodes, shared
  EXPECT_EQ(out.Filter->Children[2], b);
  EXPECT_NE(out.Filter, root);
  // The caller's tree is untouched.
  EXPECT_EQ(q.Filter, root);
  EXPECT_EQ(root->Children.size(), 2u);
  // Shared nodes must stay unmarked, or the caller's own condition would pass for a scope node.
  EXPECT_FALSE(a->Scoped);
  // Everything else is carried over.
  EXPECT_EQ(out.Version, "1.0");
  EXPECT_EQ(out.Entity, "Account");
  EXPECT_EQ(out.Select, q.Select);
  ASSERT_EQ(out.Sort.size(), 1u);
  EXPECT_EQ(out.Sort[0].Dir, "DESC");
  EXPECT_EQ(out.Limit, 10);
  EXPECT_EQ(out.Offset, 2);
}

// Only a root that is exactly "AND" and has children is merged; the other filters here become a
// single child of a new AND. For OR this keeps the meaning: s AND (a OR b) still demands s, which
// would be lost if a, b and s shared one OR. With no filter, one scope node stands alone as the
// root, while two are joined by an AND.
TEST(ApplyTest, Shapes) {
  auto a = Cmp("a"), b = Cmp("b");
  struct Case {
    const char* name;
    ast::ConditionPtr filter;
    std::vector<ScopeFilter> scope;
    // Children of the resulting AND after the scope nodes; empty with
    // `single` means the result is the one scope node.
    std::vector<ast::ConditionPtr> rest;
    bool single;
  };
  auto or_node = Logic("OR", {a, b});
  auto empty_and = Logic("AND", {});
  auto lower_and = Logic("and", {a, b});
  auto not_node = Logic("NOT", {a});
  const std::vector<Case> cases = {
      {"OR stays one node", or_node, {SF("s")}, {or_node}, false},
      {"single comparison", a, {SF("s")}, {a}, false},
      {"no filter, one scope filter", nullptr, {SF("s")}, {}, true},
      {"no filter, two scope filters", nullptr, {SF("s1"), SF("s2")}, {}, false},
      {"two scope filters into AND", Logic("AND", {a, b}), {SF("s1"), SF("s2")}, {a, b}, false},
      {"AND without children stays one node", empty_and, {SF("s")}, {empty_and}, false},
      {"op compared exactly", lower_and, {SF("s")}, {lower_and}, false},
      {"NOT stays one node", not_node, {SF("s")}, {not_node}, false},
  };
  for (const Case& c : cases) {
    ast::Query out = Apply(Q(c.filter), ScopeFilters(c.scope));
    if (c.single) {
      ExpectScopeNode(out.Filter, c.scope[0]);
      continue;
    }
    ASSERT_EQ(out.Filter->Type, "logical") << c.name;
    ASSERT_EQ(out.Filter->Op, "AND") << c.name;
    ASSERT_EQ(out.Filter->Children.size(), c.scope.size() + c.rest.size()) << c.name;
    // Scope nodes take the first places in scope order and the caller's nodes follow, so with two
    // scope filters a sits at index 2.
    for (size_t i = 0; i < c.scope.size(); ++i) ExpectScopeNode(out.Filter->Children[i], c.scope[i]);
    for (size_t i = 0; i < c.rest.size(); ++i) {
      EXPECT_EQ(out.Filter->Children[c.scope.size() + i], c.rest[i]) << c.name;
    }
  }
}

TEST(ApplyTest, NoFiltersKeepsTheQuery) {
  auto root = Logic("AND", {Cmp("a")});
  ast::Query q = Q(root);
  // With nothing to add, Apply hands back the same root, even an AND with one child, and a null
  // filter stays null.
  ast::Query out = Apply(q, {});
  EXPECT_EQ(out.Filter, root);
  EXPECT_EQ(out.Select, q.Select);
  EXPECT_EQ(out.Limit, q.Limit);
  ast::Query none = Apply(Q(nullptr), {});
  EXPECT_EQ(none.Filter, nullptr);
}

TEST(ApplyTest, NormalizedScopeEndToEnd) {
  auto cfg = Cfg();
  auto filters = Normalize(J(R"({"tenant_id": "acme", "region": ["eu", "us"]})"), *cfg);
  ASSERT_TRUE(filters.has_value()) << filters.error().message();
  // The query's filter is a lone comparison, so it ends up third, after region and tenant_id in
  // sorted order.
  ast::Query out = Apply(Q(Cmp("amount")), *filters);
  ASSERT_EQ(out.Filter->Children.size(), 3u);
  EXPECT_EQ(out.Filter->Children[0]->Field, "region");
  EXPECT_EQ(out.Filter->Children[0]->Operator, "in");
  EXPECT_EQ(out.Filter->Children[1]->Field, "tenant_id");
  EXPECT_EQ(out.Filter->Children[2]->Field, "amount");
  EXPECT_FALSE(out.Filter->Children[2]->Scoped);
  // The mark is never part of the JSON form.
  auto text = json::Encode(ast::ToJSON(*out.Filter->Children[0]));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"type":"comparison","field":"region","operator":"in","value":{"kind":"array","v":["eu","us"]}})");
}

}  // namespace
}  // namespace palimbra::scope

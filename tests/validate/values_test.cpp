// Value checks: kinds, enum membership, bounds with the %g form, text and
// list limits, relative dates, and the element paths of lists.

#include "validate/values.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/accessors.h"
#include "config/records.h"
#include "validate/test_util.h"

namespace palimbra::validate {
namespace {

using testutil::Cfg;

// Checks single values and lists against one field at a time, calling ValidateScalarValue and
// ValidateArrayValue directly instead of walking a query. Doc builds the configuration,
// FieldByName picks the field, testutil decodes the value or the comparison, and Render turns the
// findings into strings that are compared in order. Table rows cover kinds, bounds, domains and
// element paths; separate tests cover length and list limits, integer lists in packed form, and
// the phrases used in messages. `policy` takes bare members such as `"maxListLength":2`, since the
// comma and the braces are added here.
std::string Doc(std::string_view policy = "") {
  // The adjacent literals form one format string, so each literal brace is doubled. "inverted" has
  // its minimum 10 above its maximum 5 so that one number can break both bounds, and "count" has
  // no validators so that its numbers go unbounded.
  return fmt::format(R"({{"entity":"order","fields":[)"
                     R"({{"name":"status","type":"enum","values":["active","closed"]}},)"
                     R"({{"name":"name","type":"string"}},)"
                     R"({{"name":"amount","type":"number","validators":{{"min":0,"max":100}}}},)"
                     R"({{"name":"inverted","type":"number","validators":{{"min":10,"max":5}}}},)"
                     R"({{"name":"count","type":"number"}},)"
                     R"({{"name":"created","type":"date"}},)"
                     R"({{"name":"paid","type":"boolean"}},)"
                     R"({{"name":"tags","type":"array"}},)"
                     R"({{"name":"levels","type":"array","itemType":"enum","values":["low","high"]}}]{}}})",
                     policy.empty() ? "" : fmt::format(R"(,"policy":{{{}}})", policy));
}

// Suggestions are not rendered, so these tests say nothing about them; a bound or length shows up
// only through the message text.
std::vector<std::string> Render(const std::vector<ValidationError>& errs) {
  std::vector<std::string> out;
  for (const ValidationError& e : errs) {
    out.push_back(fmt::format("{}|{}|{}|{}", Word(e.Code), e.Path, e.Field, e.Message));
  }
  return out;
}

// `field` must be one of the names in Doc, or the test stops at its null check. An empty `want`
// means that the value is accepted.
struct ScalarRow {
  std::string name;
  std::string field;
  std::string value;  // value object JSON
  std::vector<std::string> want;
};

class ScalarTest : public ::testing::TestWithParam<ScalarRow> {};

TEST_P(ScalarTest, ReportsExactly) {
  const ScalarRow& r = GetParam();
  auto cfg = Cfg(Doc());
  const config::Field* f = config::FieldByName(*cfg, r.field);
  ASSERT_NE(f, nullptr);
  const ast::Value v = testutil::Value(r.value);
  // The scalar type is taken from ScalarTypeOf, as for an array field the type to check against is
  // that of its items and not "array". The path "filter" is passed in and comes back unchanged in
  // the findings.
  EXPECT_EQ(Render(ValidateScalarValue(*cfg, "filter", *f, ScalarTypeOf(*f), v)), r.want);
}

// The payload decides, not the kind label: "12" labelled as a number is refused as text, and a
// misspelled label is named only when the payload is an object. Text that reads as a date is
// called a date even on a boolean field. Both bounds are inclusive, and both are checked: 7 on
// "inverted" is below 10 and above 5, giving two findings. Numbers turn to exponent form, 1000000
// to 1e+06 and -0.000025 to -2.5e-05. A relative date likewise reports a bad unit and a bad amount
// together, and accepts amounts up to 1000000 either way.
INSTANTIATE_TEST_SUITE_P(
    Values, ScalarTest,
    ::testing::Values(
        ScalarRow{"BoundsInclusiveLow", "amount", R"({"kind":"number","v":0})", {}},
        ScalarRow{"BoundsInclusiveHigh", "amount", R"({"kind":"number","v":100})", {}},
        ScalarRow{"BelowMin",
                  "amount",
                  R"({"kind":"number","v":-0.5})",
                  {"value_out_of_bounds|filter|amount|value -0.5 is below minimum 0"}},
        ScalarRow{"AboveMaxExponentForm",
                  "amount",
                  R"({"kind":"number","v":1000000})",
                  {"value_out_of_bounds|filter|amount|value 1e+06 is above maximum 100"}},
        ScalarRow{"SmallNumberExponentForm",
                  "amount",
                  R"({"kind":"number","v":-0.000025})",
                  {"value_out_of_bounds|filter|amount|value -2.5e-05 is below minimum 0"}},
        ScalarRow{"MinAboveMaxGivesBoth",
                  "inverted",
                  R"({"kind":"number","v":7})",
                  {"value_out_of_bounds|filter|inverted|value 7 is below minimum 10",
                   "value_out_of_bounds|filter|inverted|value 7 is above maximum 5"}},
        ScalarRow{"NoValidators", "count", R"({"kind":"number","v":-1e300})", {}},
        ScalarRow{"TextForNumber",
                  "amount",
                  R"({"kind":"number","v":"12"})",
                  {R"(kind_mismatch|filter|amount|value text "12" is not compatible with field type "number")"}},
        ScalarRow{"BooleanForNumber",
                  "amount",
                  R"({"kind":"boolean","v":true})",
                  {R"(kind_mismatch|filter|amount|value boolean true is not compatible with field type "number")"}},
        ScalarRow{"NullPayload",
                  "name",
                  R"({"kind":"string","v":null})",
                  {R"(kind_mismatch|filter|name|value null is not compatible with field type "string")"}},
        ScalarRow{"ListForScalar",
                  "name",
                  R"({"kind":"string","v":["a"]})",
                  {R"(kind_mismatch|filter|name|value list is not compatible with field type "string")"}},
        ScalarRow{"ObjectNamesItsKindLabel",
                  "name",
                  R"({"kind":"strnig","v":{"a":1}})",
                  {R"(kind_mismatch|filter|name|value kind "strnig" is not compatible with field type "string")"}},
        ScalarRow{"DateAccepted", "created", R"({"kind":"date","v":"2024-05-01"})", {}},
        ScalarRow{"DateTimeAccepted", "created", R"({"kind":"date","v":"2024-05-01T10:00:00Z"})", {}},
        ScalarRow{"DateRejected",
                  "created",
                  R"({"kind":"date","v":"05/01/2024"})",
                  {R"(kind_mismatch|filter|created|value text "05/01/2024" is not compatible with field type "date")"}},
        ScalarRow{"DatePhraseForNonDateField",
                  "paid",
                  R"({"kind":"date","v":"2024-05-01"})",
                  {R"(kind_mismatch|filter|paid|value date "2024-05-01" is not compatible with field type "boolean")"}},
        ScalarRow{"NumberPhrase",
                  "paid",
                  R"({"kind":"number","v":1.5})",
                  {R"(kind_mismatch|filter|paid|value number 1.5 is not compatible with field type "boolean")"}},
        ScalarRow{"RelativeOnNumber",
                  "amount",
                  R"({"kind":"relative_date","unit":"day","amount":1})",
                  {R"(kind_mismatch|filter|amount|value relative date is not compatible with field type "number")"}},
        ScalarRow{
            "RelativeBadUnitAndAmount",
            "created",
            R"({"kind":"relative_date","unit":"fortnight","amount":2000000})",
            {R"(invalid_relative_date|filter|created|relative date unit "fortnight" is not one of: minute, hour, day, week, month, year)",
             "invalid_relative_date|filter|created|relative date amount 2000000 is out of range (max magnitude "
             "1000000)"}},
        ScalarRow{"RelativeAmountEdges", "created", R"({"kind":"relative_date","unit":"year","amount":-1000000})", {}},
        ScalarRow{
            "RelativeAmountUpperEdge", "created", R"({"kind":"relative_date","unit":"minute","amount":1000000})", {}},
        ScalarRow{"RelativeAmountJustOver",
                  "created",
                  R"({"kind":"relative_date","unit":"week","amount":-1000001})",
                  {"invalid_relative_date|filter|created|relative date amount -1000001 is out of range (max magnitude "
                   "1000000)"}},
        ScalarRow{
            "EnumCaseSensitive",
            "status",
            R"({"kind":"enum","v":"Active"})",
            {R"(value_out_of_domain|filter|status|"Active" is not a valid value for "status" (allowed: active, closed))"}},
        ScalarRow{"EnumMember", "status", R"({"kind":"enum","v":"closed"})", {}},
        ScalarRow{"ArrayFieldScalarUsesItemType", "tags", R"({"kind":"string","v":"x"})", {}}),
    [](const auto& info) { return info.param.name; });

TEST(ValueLengthTest, ByteLimits) {
  auto cfg = Cfg(Doc());
  const config::Field* f = config::FieldByName(*cfg, "name");
  // Builds the value directly rather than from JSON and names the scalar type itself, so only the
  // length can draw a finding. The path "scope.name" shows that the caller's path is used as
  // given.
  auto check = [&](const std::string& text) {
    ast::Value v;
    v.Kind = "string";
    v.V = json::Value::String(text);
    return Render(ValidateScalarValue(*cfg, "scope.name", *f, "string", v));
  };
  // 4096 bytes is the default limit and still passes; one byte more is the first length refused.
  EXPECT_TRUE(check(std::string(4096, 'x')).empty());
  EXPECT_EQ(
      check(std::string(4097, 'x')),
      std::vector<std::string>{"value_too_long|scope.name|name|value is 4097 characters, above the limit of 4096"});
  // 2000 characters of three bytes each are 6000 bytes.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u20ac";
  // The count in the message is the number of bytes, even though it says characters. Counted as
  // characters, 2000 would be well under 4096 and pass.
  EXPECT_EQ(check(wide), std::vector<std::string>{
                             "value_too_long|scope.name|name|value is 6000 characters, above the limit of 4096"});

  // -1 lifts the limit: the text below is 1 << 20, or 1048576, bytes long and draws no finding.
  auto unlimited = Cfg(Doc(R"("maxValueLength":-1)"));
  ast::Value big;
  big.Kind = "string";
  big.V = json::Value::String(std::string(1 << 20, 'y'));
  EXPECT_TRUE(
      ValidateScalarValue(*unlimited, "filter", *config::FieldByName(*unlimited, "name"), "string", big).empty());
  auto small = Cfg(Doc(R"("maxValueLength":3)"));
  ast::Value enumText;
  enumText.Kind = "enum";
  // "Closed" fails twice on purpose: its capital letter keeps it from matching "closed", and its 6
  // bytes exceed the limit of 3 set above.
  enumText.V = json::Value::String("Closed");
  // Membership and length are both reported, in that order.
  EXPECT_EQ(
      Render(ValidateScalarValue(*small, "filter", *config::FieldByName(*small, "status"), "enum", enumText)),
      (std::vector<std::string>{
          R"(value_out_of_domain|filter|status|"Closed" is not a valid value for "status" (allowed: active, closed))",
          "value_too_long|filter|status|value is 6 characters, above the limit of 3"}));
}

// `op` and `value` go into one comparison through Cmp, which leaves the value member out when
// `value` is empty. `policy` holds bare policy members for Doc, without a comma or braces around
// them.
struct ListRow {
  std::string name;
  std::string field;
  std::string op;
  std::string value;  // value object JSON, or empty for none
  std::vector<std::string> want;
  std::string policy = "";
};

class ListTest : public ::testing::TestWithParam<ListRow> {};

TEST_P(ListTest, ReportsExactly) {
  const ListRow& r = GetParam();
  auto cfg = Cfg(Doc(r.policy));
  const config::Field* f = config::FieldByName(*cfg, r.field);
  ASSERT_NE(f, nullptr);
  const ast::ConditionPtr node = testutil::Condition(testutil::Cmp(r.field, r.op, r.value));
  // The path of a nested condition is passed in so the rows can show what is added to it: a
  // finding about one element may end in ".value[1]", while one about the list as a whole keeps
  // the plain path.
  EXPECT_EQ(Render(ValidateArrayValue(*cfg, "filter.children[1]", *f, ScalarTypeOf(*f), *node)), r.want);
}

// A wrong count does not end the checks. For between with [1,"x",500] the arity finding comes
// first, then "x" at value[1], then 500 above 100, which keeps the condition's own path without an
// index. The list limit does end them: with maxListLength 2, ["a",1,2] gives list_too_long alone,
// though 1 and 2 are no strings. When both apply, the arity finding comes before the limit. A
// missing value is described as null, and an empty list is an arity problem for in as well as for
// between.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListTest,
    ::testing::Values(
        ListRow{"InOk", "status", "in", R"({"kind":"enum","v":["active","closed"]})", {}},
        ListRow{"ScalarForIn",
                "status",
                "in",
                R"({"kind":"enum","v":"active"})",
                {R"(kind_mismatch|filter.children[1]|status|operator "in" expects an array value, got text "active")"}},
        ListRow{"NoValueForIn",
                "status",
                "in",
                "",
                {R"(kind_mismatch|filter.children[1]|status|operator "in" expects an array value, got null)"}},
        ListRow{
            "RelativeForBetween",
            "created",
            "between",
            R"({"kind":"relative_date","unit":"day","amount":1})",
            {R"(kind_mismatch|filter.children[1]|created|operator "between" expects an array value, got relative date)"}},
        ListRow{"EmptyIn",
                "status",
                "in",
                R"({"kind":"enum","v":[]})",
                {R"(invalid_arity|filter.children[1]|status|operator "in" requires at least one value)"}},
        ListRow{"EmptyBetween",
                "amount",
                "between",
                R"({"kind":"number","v":[]})",
                {"invalid_arity|filter.children[1]|amount|between requires exactly 2 values, got 0"}},
        ListRow{"BetweenThreeStillChecksElements",
                "amount",
                "between",
                R"({"kind":"number","v":[1,"x",500]})",
                {"invalid_arity|filter.children[1]|amount|between requires exactly 2 values, got 3",
                 "kind_mismatch|filter.children[1].value[1]|amount|element 1 is not a valid number",
                 "value_out_of_bounds|filter.children[1]|amount|value 500 is above maximum 100"}},
        ListRow{
            "EnumElements",
            "levels",
            "containsAny",
            R"({"kind":"enum","v":["low","mid",3]})",
            {R"(value_out_of_domain|filter.children[1].value[1]|levels|"mid" is not a valid value for "levels" (allowed: low, high))",
             "kind_mismatch|filter.children[1].value[2]|levels|element 2 is not a valid enum"}},
        ListRow{"DateElements",
                "created",
                "between",
                R"({"kind":"date","v":["2024-01-01","yesterday"]})",
                {"kind_mismatch|filter.children[1].value[1]|created|element 1 is not a valid date"}},
        ListRow{"ElementLength",
                "tags",
                "containsAll",
                R"({"kind":"string","v":["ab","abcd"]})",
                {"value_too_long|filter.children[1].value[1]|tags|value is 4 characters, above the limit of 3"},
                R"("maxValueLength":3)"},
        ListRow{
            "ListLimitStopsBeforeElements",
            "tags",
            "containsAny",
            R"({"kind":"string","v":["a",1,2]})",
            {R"(list_too_long|filter.children[1]|tags|operator "containsAny" was given 3 values, above the limit of 2)"},
            R"("maxListLength":2)"},
        ListRow{
            "EmptyBetweenOverLimitIsImpossibleButArityFirst",
            "amount",
            "between",
            R"({"kind":"number","v":[1,2,3]})",
            {"invalid_arity|filter.children[1]|amount|between requires exactly 2 values, got 3",
             R"(list_too_long|filter.children[1]|amount|operator "between" was given 3 values, above the limit of 1)"},
            R"("maxListLength":1)"}),
    [](const auto& info) { return info.param.name; });

// A list of plain integers read from text is checked without being read
// item by item where nothing can refuse an item; where something can, it
// reports what the same list held value by value reports, to the item, and
// stops with the same findings when their budget runs out.
TEST(ListTest, PackedIntegersReportAsTheirValues) {
  std::string ints;
  // Every seventh item, starting at i = 3, becomes 100 + i, the first being 103; the others stay
  // within 0 to 99. On "amount", with bounds 0 to 100, that refuses 429 of the 3000 items and
  // leaves accepted ones in between, so the item order of the findings is put to the test.
  for (int i = 0; i < 3000; ++i) ints += (i ? "," : "") + std::to_string(i % 7 == 3 ? 100 + i : i % 100);
  const std::string value = R"({"kind":"number","v":[)" + ints + "]}";
  // 3000 items are over the default limit of 500. Without lifting it, both forms would end in the
  // same list_too_long finding and the items would not be compared.
  auto cfg = Cfg(Doc(R"("maxListLength":-1)"));
  for (const char* field : {"amount", "inverted", "count", "name", "status", "paid", "created"}) {
    const config::Field* f = config::FieldByName(*cfg, field);
    ASSERT_NE(f, nullptr);
    const ast::ConditionPtr packed = testutil::Condition(testutil::Cmp(field, "in", value));
    // The list must start out packed. Together with the check after items(), this makes sure that
    // the two calls below really work on different forms; otherwise equal results would prove
    // nothing.
    ASSERT_TRUE(packed->Value->V->PlainIntegerItems());
    auto plain = std::make_shared<ast::Condition>(*packed);
    // Called for its effect and not its result: asking for the items turns the packed integers
    // into separate values.
    plain->Value->V->items();  // unpacks
    ASSERT_FALSE(plain->Value->V->PlainIntegerItems());
    const std::string_view kind = ScalarTypeOf(*f);
    const auto got = Render(ValidateArrayValue(*cfg, "filter", *f, kind, *packed));
    EXPECT_EQ(got, Render(ValidateArrayValue(*cfg, "filter", *f, kind, *plain))) << field;
    // Only "count" may come out empty, as it takes numbers and has no bounds. "amount" refuses the
    // items above 100, "inverted" refuses every number because none is both at least 10 and at
    // most 5, and the remaining fields do not take integers. This keeps the comparison above from
    // passing on two empty lists.
    EXPECT_EQ(got.empty(), std::string_view(field) == "count") << field;
    // A budget of 1 is the tightest case and 20000 a roomy one. Each round starts with two new
    // collectors, because findings and what is left of the budget belong to the collector.
    for (size_t budget : {size_t{1}, size_t{20000}}) {
      Findings a(budget), b(budget);
      ValidateArrayValue(a, *cfg, "filter", *f, kind, *packed);
      ValidateArrayValue(b, *cfg, "filter", *f, kind, *plain);
      EXPECT_EQ(Render(a.Take()), Render(b.Take())) << field << " " << budget;
    }
  }
}

TEST(ListLimitTest, DefaultLimitIs500) {
  auto cfg = Cfg(Doc());
  const config::Field* f = config::FieldByName(*cfg, "tags");
  // Makes a list of n items by hand. With `bad` set the items are integers in a list for a string
  // field, so each item that gets checked gives one finding, and the number of findings tells how
  // many were checked.
  auto node = [](size_t n, bool bad) {
    auto c = std::make_shared<ast::Condition>();
    c->Type = "comparison";
    c->Field = "tags";
    c->Operator = "in";
    json::Value list = json::Value::Array();
    for (size_t i = 0; i < n; ++i) list.Push(bad ? json::Value::Int(1) : json::Value::String("t"));
    c->Value = ast::Value{"string", std::move(list), "", 0};
    return c;
  };
  EXPECT_TRUE(ValidateArrayValue(*cfg, "filter", *f, "string", *node(500, false)).empty());
  // At exactly 500 items the elements are still checked, so each integer is reported. One item
  // more, and the next check expects list_too_long alone: the elements are no longer looked at.
  EXPECT_EQ(ValidateArrayValue(*cfg, "filter", *f, "string", *node(500, true)).size(), 500u);
  EXPECT_EQ(Render(ValidateArrayValue(*cfg, "filter", *f, "string", *node(501, true))),
            std::vector<std::string>{
                R"(list_too_long|filter|tags|operator "in" was given 501 values, above the limit of 500)"});
  // With -1 the default no longer applies, and 5000 items, ten times as many, pass.
  auto unlimited = Cfg(Doc(R"("maxListLength":-1)"));
  EXPECT_TRUE(
      ValidateArrayValue(*unlimited, "filter", *config::FieldByName(*unlimited, "tags"), "string", *node(5000, false))
          .empty());
}

// A lifted policy limit still stops at the process's own bound.
TEST(ListLimitTest, NoPolicyLiftsTheProcessBound) {
  // Writes the list as text and parses it, unlike the helper in the test before, which pushes
  // values one at a time.
  auto list = [](int64_t n) {
    std::string text = "[";
    // An item takes three characters and a comma, and the two brackets are added at the end: for n
    // = 3 the text has 13 characters and 14 are reserved. The string then grows without being
    // copied again.
    text.reserve(static_cast<size_t>(n) * 4 + 2);
    for (int64_t i = 0; i < n; ++i) text += i ? ",\"t\"" : "\"t\"";
    text += "]";
    auto c = std::make_shared<ast::Condition>();
    c->Type = "comparison";
    c->Field = "tags";
    c->Operator = "in";
    c->Value = ast::Value{"string", *json::Parse(text), "", 0};
    return c;
  };
  // The two lists differ by a single item, so they pin the bound from both sides. They are built
  // once and used again under each policy, since the validator only reads them.
  const auto atBound = list(kMaxListItems);
  const auto over = list(kMaxListItems + 1);
  // Both numbers come from kMaxListItems, so the expected text follows the constant if it is
  // changed.
  const std::string refused =
      fmt::format(R"(list_too_long|filter|tags|operator "in" was given {} values, above the limit of {})",
                  kMaxListItems + 1, kMaxListItems);
  // -1 asks for no limit and 2000000 for one above the bound; in both cases the message must name
  // kMaxListItems as the limit and not the policy's number.
  for (const char* policy : {R"("maxListLength":-1)", R"("maxListLength":2000000)"}) {
    auto cfg = Cfg(Doc(policy));
    // The reference points into the configuration, so `cfg` has to live as long as `f` is used;
    // both last for one pass of the loop.
    const config::Field& f = *config::FieldByName(*cfg, "tags");
    EXPECT_TRUE(ValidateArrayValue(*cfg, "filter", f, "string", *atBound).empty()) << policy;
    EXPECT_EQ(Render(ValidateArrayValue(*cfg, "filter", f, "string", *over)), std::vector<std::string>{refused})
        << policy;
  }
  // A policy limit below the bound is the policy's.
  auto cfg = Cfg(Doc(R"("maxListLength":1000)"));
  // The same oversized list is used, but the message now names 1000: the smaller of the two limits
  // applies.
  EXPECT_EQ(Render(ValidateArrayValue(*cfg, "filter", *config::FieldByName(*cfg, "tags"), "string", *over)),
            std::vector<std::string>{
                fmt::format(R"(list_too_long|filter|tags|operator "in" was given {} values, above the limit of 1000)",
                            kMaxListItems + 1)});
}

// Pairs stand close together to show where a phrase changes. 123456 is written out, while 1234567
// takes exponent form with all seven digits, where %g at its default precision would round to
// 1.23457e+06. 2024-02-29 exists and is called a date; 2023-02-29 does not and is plain text. The
// rows are raw strings, so \t is first a JSON escape for a real tab, which the phrase then has to
// escape again, just as it does the quote in the kind.
TEST(DescribePayloadTest, Phrases) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"kind":"relative_date","unit":"day","amount":3})", "relative date"},
      {R"({"kind":"string"})", "null"},
      {R"({"kind":"boolean","v":false})", "boolean false"},
      {R"({"kind":"number","v":123456})", "number 123456"},
      {R"({"kind":"number","v":0.0001})", "number 0.0001"},
      {R"({"kind":"number","v":1234567})", "number 1.234567e+06"},
      {R"({"kind":"array","v":[1]})", "list"},
      {R"({"kind":"date","v":"2024-02-29"})", R"(date "2024-02-29")"},
      {R"({"kind":"date","v":"2023-02-29"})", R"(text "2023-02-29")"},
      {R"({"kind":"string","v":"tab\there"})", R"(text "tab\there")"},
      {R"({"kind":"x\"y","v":{}})", R"(kind "x\"y")"},
  };
  // The input is added to the failure message because the phrase alone, such as "list", would not
  // tell which row failed.
  for (const auto& [doc, want] : rows) {
    EXPECT_EQ(describePayload(testutil::Value(doc)), want) << doc;
  }
}

TEST(ScalarTypeOfTest, ArrayItemType) {
  config::Field f;
  f.Type = "array";
  // An array without an item type is treated as an array of strings, which is what lets "tags" in
  // Doc take text.
  EXPECT_EQ(ScalarTypeOf(f), "string");
  f.Extra.Mut().ItemType = "number";
  EXPECT_EQ(ScalarTypeOf(f), "number");
  // ItemType is left at "number" on purpose: once the field is no array, its own type is returned
  // and the item type has no say.
  f.Type = "date";
  EXPECT_EQ(ScalarTypeOf(f), "date");
}

}  // namespace
}  // namespace palimbra::validate

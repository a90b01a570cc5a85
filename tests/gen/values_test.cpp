// The value rules every generator shares, checked without a generator so
// that a document back end can rely on them as they are.
#include "gen/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "text/time.h"

namespace palimbra::gen {
namespace {

// Aggregate initialisation follows the member order Kind, V, Unit, Amount; reordering those
// members in ast::Value would break this and the braced values further down.
ast::Value Val(std::string kind, json::Value v) { return ast::Value{std::move(kind), std::move(v), "", 0}; }

// Only a text with an offset is moved: 10:00 at +02:00 becomes 08:00Z, and 00:30 at -01:15 becomes
// 01:45Z. A fraction is kept as written. A time without an offset, a date alone and text that is
// no date come back unchanged, with no error.
TEST(ValuesTest, UTCDateText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T00:30:00-01:15", "2024-03-01T01:45:00Z"},
      {"2024-03-01T10:00:00.5+01:00", "2024-03-01T09:00:00.5Z"},
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00"},
      {"2024-03-01", "2024-03-01"},
      {"not a date", "not a date"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UTCDateText(in), want) << in;
}

// Unlike UTCDateText, a date alone gains midnight and a time without an offset is taken as UTC, so
// "2024-01-15" becomes "2024-01-15T00:00:00Z". Text in another form is still a success: it comes
// back as it was, with Timestamp false to tell the caller that it is plain text.
TEST(ValuesTest, DateTimestamp) {
  struct Case {
    std::string in, want;
    bool timestamp;
  };
  const std::vector<Case> cases = {
      {"2024-01-15", "2024-01-15T00:00:00Z", true},
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z", true},
      {"2024-03-01T10:00:00.25", "2024-03-01T10:00:00.25Z", true},
      {"2024-03-01T10:00:00.123456789Z", "2024-03-01T10:00:00.123456789Z", true},
      {"03/01/2024", "03/01/2024", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    auto got = DateTimestamp("mongo", c.in);
    // Fatal, because the next lines dereference the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(got->V.str(), c.want) << c.in;
    EXPECT_EQ(got->Timestamp, c.timestamp) << c.in;
  }
}

// The fraction is cut, not rounded: .999 stays within second 00. A date alone and a time without
// an offset are completed as UTC. In the year 0000 case, moving 00:30 back by one hour would land
// in the year before 0000, which four digits cannot write, so the text is returned untouched.
TEST(ValuesTest, WholeSecondUTCText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-03-01T10:00:00+02:00", "2024-03-01T08:00:00Z"},
      {"2024-03-01T10:00:00.999Z", "2024-03-01T10:00:00Z"},
      {"2024-03-01T10:00:00", "2024-03-01T10:00:00Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z"},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00"},
      {"01/02/2024", "01/02/2024"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WholeSecondUTCText(in), want) << in;
}

// The current time is an argument, so the results are fixed. One day before 1 March 2024 is 29
// February, as 2024 is a leap year. The last argument chooses whether the fraction of now is
// dropped.
TEST(ValuesTest, RelativeDateText) {
  const text::Instant now = *text::ParseRFC3339("2024-03-01T10:00:00.25Z");
  const ast::Value day{"relative_date", std::nullopt, "day", -1};
  // value_or turns an error into "?", so a failure shows up as a plain mismatch instead of an
  // access to a missing value.
  EXPECT_EQ(RelativeDateText("w", day, now, false).value_or("?"), "2024-02-29T10:00:00.25Z");
  EXPECT_EQ(RelativeDateText("w", day, now, true).value_or("?"), "2024-02-29T10:00:00Z");
  // Units must match exactly: the plural "days" is refused, and the message lists the accepted
  // words.
  auto bad = RelativeDateText("w", ast::Value{"relative_date", std::nullopt, "days", 1}, now, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "w: relative date has unknown unit \"days\" (expected one of: minute, hour, day, week, month, year)");
}

// Every wildcard and escape character of the text is escaped, so the text
// matches itself only; backslashes are ordinary characters.
TEST(ValuesTest, LikePatternMatchesTheTextLiterally) {
  // Each tuple is prefix, text, suffix and expected pattern. Only the text is escaped; the prefix
  // and suffix go in as they are, so their % stays a wildcard. With "%" on both sides, "50%"
  // becomes "%50!%%": "!%" is a literal percent sign and the last % is the wildcard. The escape
  // character itself has to be doubled, so "a!b" gives "a!!b".
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"%", "ab", "%", "%ab%"}, {"%", "50%", "%", "%50!%%"},   {"", "a_b", "%", "a!_b%"}, {"%", "a!b", "", "%a!!b"},
      {"", "a\\", "", "a\\"},   {"", "\\%_!", "", "\\!%!_!!"}, {"", "", "", ""},          {"%", "é%", "%", "%é!%%"},
  };
  for (const auto& [pre, txt, suf, want] : cases) EXPECT_EQ(LikePattern(pre, txt, suf), want) << txt;
}

// Both names are "w", so the expected messages start with "w: ". The third member is the text
// reported when a value is absent, and the default date form is UTC.
ValueRules W(DateTexts dates = DateTexts::UTC) { return ValueRules{"w", "w", "operator requires a value", dates}; }

// The field type, not the Kind of the value, selects the conversion: the "unknown type" case holds
// a valid string and still fails because of "blob". An enum is treated like a string, including
// the change of case.
TEST(ValuesTest, ConvertValueByScalarType) {
  const text::Instant now = *text::ParseRFC3339("2024-01-31T12:00:00Z");
  struct Case {
    std::string name;
    std::optional<ast::Value> v;
    std::string type;
    // "upper" or "lower" changes the case of a text; empty leaves it alone.
    std::string valueCase;
    std::optional<json::Value> want;  // nullopt: an error with text `err`
    bool timestamp = false;
    std::string err;
  };
  // One month after 31 January 2024 would be 31 February. With 29 days in that month the two extra
  // days run over, which gives 2 March and not the last day of February.
  ast::Value rel{std::string(ast::kRelativeDate), std::nullopt, "month", 1};
  // Ten million days is more than 27,000 years, far past what a four-digit year can hold, so the
  // conversion has to report an error.
  ast::Value far{std::string(ast::kRelativeDate), std::nullopt, "day", 10'000'000};
  // Under the UTC form a written date is moved but keeps Timestamp false, while a relative date
  // sets it to true. A text is never parsed as a number or boolean: "1" and "true" are refused for
  // those types.
  const std::vector<Case> cases = {
      {"relative", rel, "date", "", json::Value::String("2024-03-02T12:00:00Z"), true, ""},
      {"date moved to utc", Val("date", json::Value::String("2024-01-01T01:00:00+01:00")), "date", "",
       json::Value::String("2024-01-01T00:00:00Z"), false, ""},
      {"string cased", Val("string", json::Value::String("Ab")), "string", "upper", json::Value::String("AB"), false,
       ""},
      {"enum cased", Val("enum", json::Value::String("Ab")), "enum", "lower", json::Value::String("ab"), false, ""},
      {"number", Val("number", json::Value::Number(2.5)), "number", "", json::Value::Number(2.5), false, ""},
      {"boolean", Val("boolean", json::Value::Bool(true)), "boolean", "", json::Value::Bool(true), false, ""},
      {"absent", std::nullopt, "string", "", std::nullopt, false, "w: operator requires a value"},
      {"date not text", Val("date", json::Value::Number(1)), "date", "", std::nullopt, false,
       "w: date value is not text"},
      {"string not text", Val("string", json::Value::Number(1)), "string", "", std::nullopt, false,
       "w: string value is not text"},
      {"not numeric", Val("number", json::Value::String("1")), "number", "", std::nullopt, false,
       "w: number value is not numeric"},
      {"not finite", Val("number", json::Value::Number(std::numeric_limits<double>::infinity())), "number", "",
       std::nullopt, false, "w: number value is not finite"},
      {"not boolean", Val("boolean", json::Value::String("true")), "boolean", "", std::nullopt, false,
       "w: boolean value is not a boolean"},
      {"unknown type", Val("string", json::Value::String("x")), "blob", "", std::nullopt, false,
       "w: cannot bind a value for field type \"blob\""},
  };
  for (const Case& c : cases) {
    auto got = ConvertValue(W(), c.v, c.type, c.valueCase, now);
    // An error case ends here, since there is no value to compare.
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->V, *c.want) << c.name;
    EXPECT_EQ(got->Timestamp, c.timestamp) << c.name;
  }
  auto tooFar = ConvertValue(W(), far, "date", "", now);
  ASSERT_FALSE(tooFar.has_value());
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the wording open.
  EXPECT_EQ(tooFar.error().message().rfind("w: ", 0), 0u) << tooFar.error().message();
  // The same date text in each back end's form.
  const std::vector<std::pair<DateTexts, std::string>> forms = {
      {DateTexts::AsWritten, "2024-02-01T00:00:00.5+01:00"},
      {DateTexts::UTC, "2024-01-31T23:00:00.5Z"},
      {DateTexts::Timestamp, "2024-01-31T23:00:00.5Z"},
      {DateTexts::WholeSecondUTC, "2024-01-31T23:00:00Z"},
  };
  // Half a second past midnight at +01:00 is 23:00:00.5 on the previous day in UTC, so a correct
  // shift also changes the month, from February to January.
  for (const auto& [form, want] : forms) {
    auto got = ConvertValue(W(form), Val("date", json::Value::String("2024-02-01T00:00:00.5+01:00")), "date", "", now);
    ASSERT_TRUE(got.has_value()) << want;
    EXPECT_EQ(got->V, json::Value::String(want));
  }
  // A date alone is a timestamp only where every date becomes one.
  auto day = ConvertValue(W(DateTexts::Timestamp), Val("date", json::Value::String("2024-02-01")), "date", "", now);
  ASSERT_TRUE(day.has_value());
  EXPECT_EQ(day->V, json::Value::String("2024-02-01T00:00:00Z"));
  EXPECT_TRUE(day->Timestamp);
  // Relative dates lose their fraction only under whole seconds.
  const text::Instant frac = *text::ParseRFC3339("2024-01-31T12:00:00.25Z");
  // The same relative month as above, now from an instant with a fraction, under two date forms.
  auto relWhole = ConvertValue(W(DateTexts::WholeSecondUTC), rel, "date", "", frac);
  auto relFull = ConvertValue(W(DateTexts::Timestamp), rel, "date", "", frac);
  ASSERT_TRUE(relWhole.has_value() && relFull.has_value());
  EXPECT_EQ(relWhole->V, json::Value::String("2024-03-02T12:00:00Z"));
  EXPECT_EQ(relFull->V, json::Value::String("2024-03-02T12:00:00.25Z"));
}

// A list is converted item by item under the rules for single values, and the first unusable
// element makes the whole call fail.
TEST(ValuesTest, ListElements) {
  auto list = [](std::vector<json::Value> items) { return Val("array", json::Value::Array(std::move(items))); };
  // Elements are judged by their JSON kind, not against the field type: the number 1 passes
  // through a "string" list unchanged, while "Ab" is lowered.
  auto ok = ListElements(W(), "in", list({json::Value::String("Ab"), json::Value::Number(1)}), 0, "lower", "string");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<json::Value>{json::Value::String("ab"), json::Value::Number(1)}));

  // Under the UTC form the element with an offset is moved and the date alone stays as it is, just
  // as for single values.
  auto dates = ListElements(W(), "between",
                            list({json::Value::String("2024-01-01T01:00:00+01:00"), json::Value::String("2024-02-01")}),
                            2, "", "date");
  ASSERT_TRUE(dates.has_value());
  EXPECT_EQ(*dates,
            (std::vector<json::Value>{json::Value::String("2024-01-01T00:00:00Z"), json::Value::String("2024-02-01")}));
  auto asWritten = ListElements(W(DateTexts::AsWritten), "in", list({json::Value::String("2024-01-01T01:00:00+01:00")}),
                                0, "", "date");
  ASSERT_TRUE(asWritten.has_value());
  EXPECT_EQ(*asWritten, (std::vector<json::Value>{json::Value::String("2024-01-01T01:00:00+01:00")}));

  // Messages name the operator and the zero-based position, so the list with a good first item and
  // a null second one reports element 1. An empty list has no element to name and gets its own
  // message.
  const std::vector<std::pair<ast::Value, std::string>> bad = {
      {list({json::Value::Array()}),
       "w: operator \"in\" element 0 is a JSON array; list elements must be texts, "
       "numbers or booleans"},
      {list({json::Value::String("a"), json::Value()}),
       "w: operator \"in\" element 1 is a JSON null; list elements must be texts, numbers or booleans"},
      {list({json::Value::Number(std::nan(""))}), "w: operator \"in\" element 0 is not a finite number"},
      {list({}), "w: operator \"in\" requires at least one value"},
  };
  for (const auto& [v, want] : bad) {
    auto got = ListElements(W(), "in", v, 0, "", "string");
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

// Folding covers letters beyond ASCII, such as Ä. Numbers and booleans come back unchanged, so
// callers can pass list elements without looking at their kind first.
TEST(ValuesTest, FoldCaseOnlyTouchesTexts) {
  EXPECT_EQ(FoldCase(json::Value::String("ÄbC")), json::Value::String("äbc"));
  // One code point at a time: no dot above after i, no final sigma.
  EXPECT_EQ(FoldCase(json::Value::String("\u0130\u039f\u03a3")), json::Value::String("i\u03bf\u03c3"));
  EXPECT_EQ(FoldCase(json::Value::Number(3)), json::Value::Number(3));
  EXPECT_EQ(FoldCase(json::Value::Bool(false)), json::Value::Bool(false));
}

}  // namespace
}  // namespace palimbra::gen

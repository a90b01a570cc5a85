/*
 * Pins the text of the system prompt, which is built from a config and an instant. One test
 * compares the whole prompt with a literal, so a change of wording has to be made there too; the
 * others vary one input at a time and look for the piece it affects. Configs are written as JSON
 * and go through ParseConfig, so the prompt is built from what loading yields and not from records
 * filled by hand.
 */
#include "planner/prompt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/load.h"
#include "config/records.h"
#include "text/time.h"

namespace palimbra::planner {
namespace {

// The argument is the complete JSON array of fields, brackets included, since it is pasted in as
// it stands. On a load error the failure is recorded and null is returned, so callers ASSERT the
// result first.
std::shared_ptr<const config::Config> Load(std::string_view fields) {
  std::string doc = R"({"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":)" + std::string(fields) + "}";
  auto cfg = config::ParseConfig(doc);
  if (!cfg) {
    ADD_FAILURE() << "config does not load: " << cfg.error().message();
    return nullptr;
  }
  return *cfg;
}

// A time that does not parse marks the test as failed but still yields a default instant, so the
// caller runs on without having to check.
text::Instant At(std::string_view rfc3339) {
  auto t = text::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(text::Instant{});
}

// The whole text, so that any drift in a piece, its order or its line breaks
// shows up.
TEST(SystemPrompt, WholeTextWithLabelsAndHiddenField) {
  // Each field brings in different segments: status has values, amount a label and a description
  // with quotes to escape, tags synonyms, note a hint. The array counts as not sortable without
  // saying so, while note says so itself. The last field is not queryable, so neither its name nor
  // its label may appear in the expected text.
  auto cfg = Load(R"([
    {"name":"status","type":"enum","values":["NEW","DELIVERED"],"operators":["equals","in"]},
    {"name":"amount","type":"number","displayName":"Order total","description":"Total in \"EUR\"",
     "operators":["gt","lt"]},
    {"name":"tags","type":"array","itemType":"string","synonyms":["labels","keywords"],"operators":["containsAny"]},
    {"name":"note","type":"string","sortable":false,"valueHint":"e.g. gift wrap","operators":["contains"]},
    {"name":"secret","type":"string","queryable":false,"displayName":"Secret"}])");
  ASSERT_TRUE(cfg);
  // The example tree names the entity "Order" and a field createdAt, neither of which is in this
  // config, so that part is fixed text and does not follow the fields. The entity line, the date
  // and the list of fields do.
  const std::string want =
      "You translate a user's natural-language request into a JSON Query AST.\n"
      "Return ONLY the JSON object \xE2\x80\x94 no prose, no markdown fences.\n"
      "This is a read-only query builder: never invent fields, operators, or enum values.\n"
      "\n"
      "Entity: orders\n"
      "Today (UTC): 2024-02-29\n"
      "For relative times like \"last 30 days\", use a relative_date value: "
      "{\"kind\":\"relative_date\",\"unit\":\"day\",\"amount\":-30}. Units: minute, hour, day, week, month, year.\n"
      "\n"
      "Allowed fields:\n"
      "Some fields below show a label=\"\xE2\x80\xA6\" for context \xE2\x80\x94 always reference the field by the "
      "name shown first on its line, never by its label.\n"
      "- status (enum) values=[NEW,DELIVERED] operators=[equals, in]\n"
      "- amount (number) label=\"Order total\" desc=\"Total in \\\"EUR\\\"\" operators=[gt, lt]\n"
      "- tags (array) operators=[containsAny] synonyms=[labels,keywords] not-sortable\n"
      "- note (string) hint=\"e.g. gift wrap\" operators=[contains] not-sortable\n"
      "\n"
      "AST shape (example):\n"
      "{\"version\":\"1.0\",\"entity\":\"Order\",\"filter\":{\"type\":\"logical\",\"op\":\"AND\",\"children\":["
      "{\"type\":\"comparison\",\"field\":\"status\",\"operator\":\"equals\",\"value\":{\"kind\":\"enum\","
      "\"v\":\"DELIVERED\"}},{\"type\":\"comparison\",\"field\":\"createdAt\",\"operator\":\"after\",\"value\":"
      "{\"kind\":\"relative_date\",\"unit\":\"day\",\"amount\":-30}},{\"type\":\"comparison\",\"field\":\"amount\","
      "\"operator\":\"between\",\"value\":{\"kind\":\"array\",\"v\":[100,500]}}]},\"sort\":[{\"field\":"
      "\"createdAt\",\"dir\":\"DESC\"}],\"limit\":50}\n"
      "Value kinds: string, number, boolean, enum, array, date, relative_date.\n"
      "Use the kind that matches the field's declared type above, not the kind the example happens to show: a "
      "string field takes {\"kind\":\"string\"}, and only a field listed as enum takes {\"kind\":\"enum\"}.\n"
      "Combine predicates with logical nodes: {\"type\":\"logical\",\"op\":\"AND|OR|NOT\",\"children\":[...]}.\n"
      "Omit any part you don't need (filter, sort, limit, select).\n"
      "\n"
      "If the request needs a field, operator, or enum value that is NOT listed above, do not substitute a "
      "different field and do not guess.\n"
      "Instead return exactly: {\"unsupported\":\"<short reason naming what is missing>\"}\n"
      "Only decline for genuinely missing vocabulary \xE2\x80\x94 a phrasing that matches a listed field's "
      "synonyms is supported.\n";
  EXPECT_EQ(SystemPrompt(*cfg, At("2024-02-29T23:30:00Z")), want);
}

TEST(SystemPrompt, LabelNoteOnlyForListedLabelledFields) {
  struct Case {
    const char* name;
    const char* fields;
    bool note;
  };
  // The note depends on a field that is both listed and labelled. In the second row the label
  // belongs to a field that is not queryable, so the note would explain something the reader of
  // the prompt never sees. Leaving queryable out has the same effect as setting it to true.
  const Case cases[] = {
      {"no labels", R"([{"name":"a","type":"string"}])", false},
      {"label on a hidden field", R"([{"name":"a","type":"string"},
        {"name":"b","type":"string","queryable":false,"displayName":"B"}])",
       false},
      {"label on a listed field", R"([{"name":"a","type":"string","displayName":"A"}])", true},
      {"queryable true with label", R"([{"name":"a","type":"string","queryable":true,"displayName":"A"}])", true},
  };
  for (const Case& c : cases) {
    auto cfg = Load(c.fields);
    ASSERT_TRUE(cfg) << c.name;
    std::string p = SystemPrompt(*cfg, At("2024-01-01T00:00:00Z"));
    EXPECT_EQ(p.find("Some fields below show a label=") != std::string::npos, c.note) << c.name;
    // The helper is checked next to the text, so that the two cannot come to disagree about when
    // the note is due.
    EXPECT_EQ(fieldsCarryLabels(*cfg), c.note) << c.name;
  }
}

TEST(SystemPrompt, HiddenFieldAbsentEverywhere) {
  // The made-up zz names cannot occur in the fixed wording of the prompt, so finding one would
  // mean that the hidden field got through.
  auto cfg = Load(R"([{"name":"visible","type":"string"},
    {"name":"zzhidden","type":"string","queryable":false,"description":"zzsecretdesc"}])");
  ASSERT_TRUE(cfg);
  std::string p = SystemPrompt(*cfg, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(p.find("zzhidden"), std::string::npos);
  EXPECT_EQ(p.find("zzsecretdesc"), std::string::npos);
  // Without this the test would also pass if no field were listed at all.
  EXPECT_NE(p.find("- visible (string)"), std::string::npos);
}

TEST(SystemPrompt, DateLineFollowsTheClockInUTC) {
  auto cfg = Load(R"([{"name":"a","type":"string"}])");
  ASSERT_TRUE(cfg);
  // The date is taken after conversion to UTC: 00:30 on 1 March at +01:00 is 23:30 on 29 February,
  // so the line shows the 29th. The last row, a millisecond before the new year, must not be
  // rounded up into it. The line break in the expected text makes sure nothing follows the date.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-02-29T23:30:00Z", "Today (UTC): 2024-02-29\n"},
      {"2024-03-01T00:30:00+01:00", "Today (UTC): 2024-02-29\n"},
      {"1999-12-31T23:59:59.999Z", "Today (UTC): 1999-12-31\n"},
  };
  for (const auto& [at, line] : cases) {
    EXPECT_NE(SystemPrompt(*cfg, At(at)).find(line), std::string::npos) << at;
  }
}

TEST(DescribeField, Segments) {
  struct Case {
    const char* field;
    const char* line;
  };
  // Operators are joined with a comma and a space, values and synonyms with a bare comma. An array
  // is marked not-sortable unless it sets sortable to true; a string only when it sets it to
  // false. The description in the fifth row decodes to a backslash and a real line break, and both
  // are escaped again so that the field stays on one line. The ï in a label is left unescaped.
  const Case cases[] = {
      {R"({"name":"status","type":"enum","values":["NEW","DELIVERED"],"operators":["equals","in"]})",
       "- status (enum) values=[NEW,DELIVERED] operators=[equals, in]\n"},
      {R"({"name":"tags","type":"array","operators":["containsAny"]})",
       "- tags (array) operators=[containsAny] not-sortable\n"},
      {R"({"name":"tags","type":"array","sortable":true,"operators":["containsAny"]})",
       "- tags (array) operators=[containsAny]\n"},
      {R"({"name":"n","type":"string","sortable":false,"operators":["equals"]})",
       "- n (string) operators=[equals] not-sortable\n"},
      {R"({"name":"n","type":"string","description":"a \\ b\nc","operators":["equals"]})",
       "- n (string) desc=\"a \\\\ b\\nc\" operators=[equals]\n"},
      {R"({"name":"n","type":"string","displayName":"Naïve name","operators":["equals"],"synonyms":["x y","z"]})",
       "- n (string) label=\"Naïve name\" operators=[equals] synonyms=[x y,z]\n"},
  };
  for (const Case& c : cases) {
    // The brackets turn the single field into the array that Load expects, so the described field
    // is the one at index 0.
    auto cfg = Load(std::string("[") + c.field + "]");
    ASSERT_TRUE(cfg) << c.field;
    EXPECT_EQ(describeFieldForPrompt(cfg->Fields.at(0)), c.line) << c.field;
  }
}

}  // namespace
}  // namespace palimbra::planner

/*
 * Checks the way from a question to a query tree in pieces and then as a whole. Replies are first
 * cut down to their JSON object, then parsed into a tree, a decline or an error; the wording of
 * the user message and the coding of RepairKind are pinned separately. The Plan tests join these
 * steps behind a scripted provider, so the reply or the failure of the model call is fixed by the
 * test. Trees are compared in their encoded JSON form, errors by message and by the identities in
 * their chain. Each test builds its own config and provider, so the tests can run in any order.
 */
#include "planner/planner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "failure/identities.h"
#include "json/writer.h"
#include "planner/parse.h"
#include "planner/prompt.h"
#include "support/scripted_provider.h"

namespace palimbra::planner {
namespace {

// ASSERT macros cannot be used in a function that returns a value, so a config that fails to load
// is recorded with ADD_FAILURE and null comes back. Callers must therefore ASSERT the pointer
// before they dereference it.
std::shared_ptr<const config::Config> Orders() {
  auto cfg = config::ParseConfig(R"({"entity":"orders","backends":{"sql":{"table":"orders"}},
    "fields":[{"name":"status","type":"enum","values":["NEW","PAID"]},{"name":"amount","type":"number"}]})");
  if (!cfg) {
    ADD_FAILURE() << cfg.error().message();
    return nullptr;
  }
  return *cfg;
}

// Comparing the encoded tree as one string catches a member that should not be there as well as
// one that is missing. The fallback text equals no expected tree, so a tree that cannot be encoded
// fails the comparison instead of dereferencing an empty result.
std::string Compact(const ast::Query& q) {
  auto s = json::Encode(ast::ToJSON(q));
  return s ? *s : "<unencodable>";
}

TEST(ExtractJSONObject, FindsTheFirstBalancedObject) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Braces count only outside strings, and a backslash keeps the next character from ending a
  // string. In {"a":"x\"}"} the first brace is still text, because the quote before it is escaped;
  // in {"a":"x\\"} the backslash itself is escaped, so the quote closes the string and the brace
  // closes the object. A closing brace before the first opening one is skipped. An object or
  // string left open yields the empty string, just like input with no object.
  const Case cases[] = {
      {"{\"a\":1}", "{\"a\":1}"},
      {"  \n{\"a\":1}\t ", "{\"a\":1}"},
      {"Here you go:\n```json\n{\"a\":1}\n```\nHope that helps.", "{\"a\":1}"},
      {"```JSON\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```\n{\"a\":1}\n```", "{\"a\":1}"},
      {"{\"a\":1} and then {\"b\":2}", "{\"a\":1}"},
      {"{\"a\":{\"b\":{}}} tail }", "{\"a\":{\"b\":{}}}"},
      {"{\"a\":\"}\"}", "{\"a\":\"}\"}"},
      {"{\"a\":\"x\\\"}\"}", "{\"a\":\"x\\\"}\"}"},
      {"{\"a\":\"x\\\\\"}", "{\"a\":\"x\\\\\"}"},
      {"prose with a } first { \"a\": 1 }", "{ \"a\": 1 }"},
      // Fences go wherever they are, string contents included.
      {"{\"a\":\"```json```\"}", "{\"a\":\"\"}"},
      {"{\"a\":1", ""},
      {"{\"a\":\"}", ""},
      {"no object here", ""},
      {"", ""},
      {"[1,2]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractJSONObject(c.in), c.out) << c.in;
}

TEST(ParseAST, AcceptedReplies) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  struct Case {
    const char* raw;
    const char* tree;
  };
  // A missing member is filled in, a given one is kept: {"limit":10} gains version "1.0" and the
  // config's entity "orders", while the reply's own "Order" stays although the config says
  // otherwise. Keys match in any letter case, and unknown members such as confidence and extra are
  // dropped. An "unsupported" that is blank or not a string is no decline, so the rest of the
  // reply is still used.
  const Case cases[] = {
      {R"({"limit":10})", R"({"version":"1.0","entity":"orders","limit":10})"},
      {R"({"version":"1.0","entity":"Order","offset":5})", R"({"version":"1.0","entity":"Order","offset":5})"},
      {"Sure!\n```json\n{\"filter\":{\"type\":\"comparison\",\"field\":\"status\",\"operator\":\"equals\","
       "\"value\":{\"kind\":\"enum\",\"v\":\"PAID\"}},\"confidence\":0.9}\n```",
       R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"PAID"}}})"},
      {R"({"SELECT":["amount"],"Sort":[{"FIELD":"amount","dir":"ASC","extra":1}]})",
       R"({"version":"1.0","entity":"orders","select":["amount"],"sort":[{"field":"amount","dir":"ASC"}]})"},
      {R"({"unsupported":"   ","limit":1})", R"({"version":"1.0","entity":"orders","limit":1})"},
      {R"({"unsupported":42,"limit":1})", R"({"version":"1.0","entity":"orders","limit":1})"},
  };
  for (const Case& c : cases) {
    auto q = ParseAST(c.raw, cfg.get());
    // ParseAST gives either a tree or an error, so this has to stop the test before the tree is
    // dereferenced below.
    ASSERT_TRUE(q) << c.raw << ": " << q.error().message();
    EXPECT_EQ(Compact(*q), c.tree) << c.raw;
  }
}

// Replies decoded under a strict schema carry every member, null for none;
// the constrained path relies on null reading as absent.
TEST(ParseAST, NullMeansAbsent) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  // These two comparisons are spliced into the replies below as raw JSON. Their expected trees
  // have no value member at all, which shows that the null was dropped and not carried along.
  const std::string isNull = R"({"type":"comparison","field":"amount","operator":"isNull","value":null})";
  const std::string notNull = R"({"type":"comparison","field":"status","operator":"isNotNull","value":null})";
  struct Case {
    std::string raw;
    std::string tree;
  };
  const Case cases[] = {
      {R"({"version":"1.0","entity":"orders","select":null,"filter":null,"sort":null,"limit":5,"offset":null,)"
       R"("unsupported":null})",
       R"({"version":"1.0","entity":"orders","limit":5})"},
      {R"({"select":["amount"],"FILTER":null,"Sort":null,"LIMIT":null,"offset":3})",
       R"({"version":"1.0","entity":"orders","select":["amount"],"offset":3})"},
      // A null test's value, at the root and deep in logical nodes.
      {R"({"filter":)" + isNull + "}",
       R"({"version":"1.0","entity":"orders","filter":{"type":"comparison","field":"amount","operator":"isNull"}})"},
      {R"({"filter":{"type":"logical","op":"OR","children":[)" + isNull +
           R"(,{"type":"logical","op":"NOT","children":[)" + notNull + "]}]}}",
       R"({"version":"1.0","entity":"orders","filter":{"type":"logical","op":"OR","children":[{"type":"comparison",)"
       R"("field":"amount","operator":"isNull"},{"type":"logical","op":"NOT","children":[{"type":"comparison",)"
       R"("field":"status","operator":"isNotNull"}]}]}})"},
  };
  for (const Case& c : cases) {
    auto q = ParseAST(c.raw, cfg.get());
    ASSERT_TRUE(q) << c.raw << ": " << q.error().message();
    EXPECT_EQ(Compact(*q), c.tree) << c.raw;
  }
  // A null value of an operator that needs one is absent too, which
  // validation reports as a missing value; a tree of nulls only is empty.
  auto eq =
      ParseAST(R"({"filter":{"type":"comparison","field":"amount","operator":"equals","value":null}})", cfg.get());
  ASSERT_TRUE(eq) << eq.error().message();
  // The filter node itself survives; only its value is gone. That is why this reply parses, while
  // the one below, whose members are all null, counts as empty.
  ASSERT_TRUE(eq->Filter);
  EXPECT_FALSE(eq->Filter->Value.has_value());
  auto none = ParseAST(R"({"select":null,"filter":null,"sort":null,"limit":null,"offset":null})", cfg.get());
  ASSERT_FALSE(none);
  // Only the start is compared here; the full wording is pinned in RejectedReplies.
  EXPECT_TRUE(none.error().message().starts_with("model returned an empty query")) << none.error().message();
}

// The config is the source of the default entity, so without one the entity stays empty and the
// caller gets no error for it. The version does not depend on the config and is still filled in.
TEST(ParseAST, WithoutConfigTheEntityStaysEmpty) {
  auto q = ParseAST(R"({"limit":3})", nullptr);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Version, "1.0");
  EXPECT_EQ(q->Entity, "");
}

TEST(ParseAST, RejectedReplies) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  const std::string empty =
      "model returned an empty query (no filter, select, sort or paging); answer the question with an AST or "
      "decline with {\"unsupported\":\"<reason>\"}";
  struct Case {
    const char* raw;
    std::string message;  // exact text; empty when only the prefix is fixed
    std::string prefix;
  };
  // Version and entity alone ask for nothing, so such a reply is as empty as {}. A blank or
  // non-string "unsupported" leaves nothing behind either and ends in the same message, whereas
  // broken JSON or a member of the wrong type, such as a limit of 1.5, is reported with the
  // reader's own error after a fixed prefix.
  const Case cases[] = {
      {"I cannot help with that.", "no JSON object found in model output", ""},
      {"{\"limit\":10", "no JSON object found in model output", ""},
      {"{}", empty, ""},
      {R"({"version":"1.0","entity":"orders"})", empty, ""},
      {R"({"unsupported":"  "})", empty, ""},
      {R"({"unsupported":7})", empty, ""},
      {R"({"filter":null})", empty, ""},
      {R"({limit:10})", "", "model output was not a valid AST: "},
      {R"({"limit":"ten"})", "", "model output was not a valid AST: "},
      {R"({"limit":1.5})", "", "model output was not a valid AST: "},
      {R"({"filter":[1]})", "", "model output was not a valid AST: "},
  };
  for (const Case& c : cases) {
    auto q = ParseAST(c.raw, cfg.get());
    ASSERT_FALSE(q) << c.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(q.error().message(), c.message) << c.raw;
    } else {
      EXPECT_TRUE(q.error().message().starts_with(c.prefix)) << c.raw << ": " << q.error().message();
      // The message must go on after the prefix, so that the detail of what was wrong reaches
      // whoever reads the error.
      EXPECT_GT(q.error().message().size(), c.prefix.size()) << c.raw;
      EXPECT_FALSE(q.error().causes().empty()) << "the reader's error is kept: " << c.raw;
    }
    // A reply that could not be used must not look like a decline, which callers tell apart by
    // this error type.
    EXPECT_EQ(q.error().As<failure::UnsupportedRequestError>(), nullptr) << c.raw;
  }
}

TEST(ParseAST, DeclineCarriesTheTrimmedReason) {
  // The \n in the first reply is a JSON escape, so the reason has to be trimmed after decoding,
  // not before. The last row shows that a decline wins over a filter in the same reply, even one
  // with neither field nor operator.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"unsupported":"  no field for shoe size \n"})", "no field for shoe size"},
      {R"(```json
{"Unsupported":"no refunds field"}
```)",
       "no refunds field"},
      {R"({"unsupported":"no colour","filter":{"type":"comparison"}})", "no colour"},
  };
  for (const auto& [raw, reason] : cases) {
    auto q = ParseAST(raw, nullptr);
    ASSERT_FALSE(q) << raw;
    const auto* u = q.error().As<failure::UnsupportedRequestError>();
    ASSERT_NE(u, nullptr) << raw;
    EXPECT_EQ(u->Reason, reason);
    EXPECT_EQ(q.error().message(), std::string("request is not supported by this config: ") + reason);
  }
}

// Deep nesting must end in a result rather than exhaust the call stack: 200000 unclosed brackets
// give an error, and 2000 nested NOT nodes around a null give a tree. Bytes that are not valid
// UTF-8 inside "unsupported" make the reply malformed and not a decline, and a limit of 1e999, too
// large for a double, is refused.
TEST(ParseAST, HostileRepliesEndInErrors) {
  std::string deep(200000, '[');
  auto q = ParseAST("{\"filter\":" + deep + "}", nullptr);
  EXPECT_FALSE(q);
  std::string nested;
  for (int i = 0; i < 2000; ++i) nested += R"({"type":"logical","op":"NOT","children":[)";
  nested += "null";
  for (int i = 0; i < 2000; ++i) nested += "]}";
  auto n = ParseAST("{\"filter\":" + nested + "}", nullptr);
  EXPECT_TRUE(n) << "deep but well-formed trees are the validator's business";
  auto bad = ParseAST("{\"unsupported\":\"\xff\xfe\"}", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("model output was not a valid AST: ")) << bad.error().message();
  auto huge = ParseAST(R"({"limit":1e999})", nullptr);
  EXPECT_FALSE(huge);
}

TEST(BuildUserPrompt, ThreeForms) {
  struct Case {
    RepairKind kind;
    const char* feedback;
    std::string want;
  };
  // Feedback is added only when there is both a repair kind and a non-empty text; with either one
  // lacking, the message is the bare request. A value outside the enum, such as 7, gets the
  // validation wording.
  const Case cases[] = {
      {RepairKind::None, "", "Request: paid orders"},
      {RepairKind::None, "ignored", "Request: paid orders"},
      {RepairKind::Validation, "", "Request: paid orders"},
      {RepairKind::Parse, "", "Request: paid orders"},
      {RepairKind::Validation, "unknown field \"x\"",
       "Request: paid orders\n\nYour previous JSON failed validation: unknown field \"x\"\nReturn corrected JSON "
       "only."},
      {RepairKind::Parse, "planner: model output not parseable: no JSON object found in model output",
       "Request: paid orders\n\nYour previous reply could not be parsed as JSON: planner: model output not "
       "parseable: no JSON object found in model output\nReturn exactly one JSON object and nothing else "
       "\xE2\x80\x94 no prose, no markdown fences, no trailing text."},
      {static_cast<RepairKind>(7), "bad",
       "Request: paid orders\n\nYour previous JSON failed validation: bad\nReturn corrected JSON only."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildUserPrompt("paid orders", c.kind, c.feedback), c.want) << static_cast<int>(c.kind);
  }
}

TEST(RepairKindForms, TellTheKindsApartAndRoundTrip) {
  EXPECT_EQ(ToString(RepairKind::None), "none");
  EXPECT_EQ(ToString(RepairKind::Validation), "validation");
  EXPECT_EQ(ToString(RepairKind::Parse), "parse");
  for (RepairKind k : {RepairKind::None, RepairKind::Validation, RepairKind::Parse}) {
    auto back = RepairKindFromJSON(ToJSON(k));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, k);
  }
  // The round trip above would still pass if two kinds swapped their numbers, so the encoded form
  // of Parse is pinned to 2. Decoding takes neither the next number, 3, nor the kind's name, nor a
  // fraction.
  EXPECT_EQ(json::Encode(ToJSON(RepairKind::Parse)).value_or(""), "2");
  EXPECT_FALSE(RepairKindFromJSON(json::Value::Int(3)));
  EXPECT_FALSE(RepairKindFromJSON(json::Value::String("parse")));
  EXPECT_FALSE(RepairKindFromJSON(json::Value::Number(1.5)));
}

TEST(Plan, SendsPromptAndQuestionAndParsesTheReply) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto prov = std::make_shared<testing::ScriptedProvider>();
  prov->Reply("```json\n{\"limit\":5}\n```", "primary");
  auto fixed = text::ParseRFC3339("2024-02-29T23:30:00Z").value();
  // The clock is passed in as a function. A fixed instant makes the date in the system prompt
  // predictable, so the text that was sent can be compared with one built here from the same
  // instant.
  Planner p = New(cfg, prov, [fixed] { return fixed; });
  PlanResult r = p.Plan(failure::Context(), "five orders", RepairKind::None, "");
  ASSERT_TRUE(r.Tree) << r.Tree.error().message();
  EXPECT_EQ(*r.Tree->Limit, 5);
  // Raw keeps the reply as the model gave it, fences included, although the tree was parsed from
  // the object inside.
  EXPECT_EQ(r.Raw, "```json\n{\"limit\":5}\n```");
  EXPECT_EQ(r.Endpoint, "primary");
  // One question makes exactly one model call. This also has to stop the test when there is none,
  // because the lines below index the first call.
  ASSERT_EQ(prov->Calls().size(), 1u);
  EXPECT_EQ(prov->Calls()[0].System, SystemPrompt(*cfg, fixed));
  EXPECT_EQ(prov->Calls()[0].User, "Request: five orders");
  EXPECT_EQ(p.SystemPrompt(), SystemPrompt(*cfg, fixed));
}

TEST(Plan, ErrorsCarryTheirIdentities) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  struct Case {
    const char* name;
    bool transport;  // the call fails instead of replying
    std::string reply;
    std::string message;
    // The one identity the error must match, or null for a decline, which matches neither. Both
    // identities are tested for each row, so an error that carried the wrong one in addition would
    // fail as well.
    const failure::Identity* id;
    bool refusal;
    std::string raw;
  };
  const Case cases[] = {
      {"transport", true, "", "planner: model call failed: model transport failure: provider: connection refused",
       &failure::ErrModelTransport, false, ""},
      {"no object", false, "nothing", "planner: model output not parseable: no JSON object found in model output",
       &failure::ErrModelOutput, false, "nothing"},
      {"empty", false, "{}",
       "planner: model output not parseable: model returned an empty query (no filter, select, sort or paging); "
       "answer the question with an AST or decline with {\"unsupported\":\"<reason>\"}",
       &failure::ErrModelOutput, false, "{}"},
      {"decline", false, R"({"unsupported":"no shoe size"})", "request is not supported by this config: no shoe size",
       nullptr, true, R"({"unsupported":"no shoe size"})"},
  };
  for (const Case& c : cases) {
    auto prov = std::make_shared<testing::ScriptedProvider>();
    if (c.transport) {
      prov->Fail(failure::Error("provider: connection refused"));
    } else {
      prov->Reply(c.reply);
    }
    PlanResult r = New(cfg, prov).Plan(failure::Context(), "q", RepairKind::None, "");
    ASSERT_FALSE(r.Tree) << c.name;
    const failure::Error& e = r.Tree.error();
    EXPECT_EQ(e.message(), c.message) << c.name;
    // Raw is empty when the call itself failed, but it holds the full reply when parsing failed or
    // the model declined.
    EXPECT_EQ(r.Raw, c.raw) << c.name;
    EXPECT_EQ(e.As<failure::UnsupportedRequestError>() != nullptr, c.refusal) << c.name;
    EXPECT_EQ(e.Is(failure::ErrModelOutput), c.id == &failure::ErrModelOutput) << c.name;
    EXPECT_EQ(e.Is(failure::ErrModelTransport), c.id == &failure::ErrModelTransport) << c.name;
  }
}

TEST(Plan, TransportErrorKeepsTheProvidersChain) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto prov = std::make_shared<testing::ScriptedProvider>();
  // The deadline error sits below the provider's own error. Plan adds its transport identity on
  // top, and the chain must still answer to both, so that a caller can tell a timeout from other
  // transport failures.
  prov->Fail(failure::Error("provider: slow").WithCause(failure::Context::DeadlineError()));
  PlanResult r = New(cfg, prov).Plan(failure::Context(), "q", RepairKind::None, "");
  ASSERT_FALSE(r.Tree);
  EXPECT_TRUE(r.Tree.error().Is(failure::ErrDeadlineExceeded));
  EXPECT_TRUE(r.Tree.error().Is(failure::ErrModelTransport));
}

TEST(Plan, RepairFeedbackReachesTheUserMessage) {
  auto cfg = Orders();
  ASSERT_TRUE(cfg);
  auto prov = std::make_shared<testing::ScriptedProvider>();
  prov->Reply(R"({"limit":1})");
  PlanResult r = New(cfg, prov).Plan(failure::Context(), "q", RepairKind::Validation, "bad field");
  ASSERT_TRUE(r.Tree);
  ASSERT_EQ(prov->Calls().size(), 1u);
  // Plan must hand on the kind as well as the feedback: with RepairKind::None the message would be
  // just "Request: q".
  EXPECT_EQ(prov->Calls()[0].User,
            "Request: q\n\nYour previous JSON failed validation: bad field\nReturn corrected JSON only.");
}

}  // namespace
}  // namespace palimbra::planner

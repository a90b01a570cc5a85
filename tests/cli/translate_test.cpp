// translate through the request cycle with a scripted in-process model: the
// success document, how each failure becomes a response, and the
// diagnostics lines of the repair loop.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/run.h"
#include "config/records.h"
#include "engine/engine.h"
#include "json/reader.h"
#include "support/scripted_provider.h"

namespace palimbra::cli {
namespace {

// Neither tenant_id nor status is marked indexed, so a filter on either brings a warning into the
// success document. The policy lets a filter on email through only together with one on status.
const std::string kConfig =
    R"({"entity":"orders","backends":{"sql":{"table":"orders"}},)"
    R"("fields":[{"name":"tenant_id","type":"string"},{"name":"status","type":"enum","values":["paid","shipped"]},)"
    R"({"name":"email","type":"string"}],)"
    R"("policy":{"requires":[{"when":{"field":"email"},"requireAlsoOneOf":["status"],"message":"filter on status too"}]}})";

// Passes every check: status is a declared enum field and "paid" is one of its two values.
const std::string kValid =
    R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// Well-formed JSON whose field name is misspelt on purpose, so it parses but fails validation.
// Parsing failures and validation failures can thus be scripted apart.
const std::string kInvalid =
    R"({"filter":{"type":"comparison","field":"stauts","operator":"equals","value":{"kind":"enum","v":"paid"}}})";
// Filters on email alone, which breaks the requires rule of kConfig although field, operator and
// value are all acceptable.
const std::string kPolicy =
    R"({"filter":{"type":"comparison","field":"email","operator":"equals","value":{"kind":"string","v":"a@b.c"}}})";

class TranslateDispatchTest : public ::testing::Test {
 protected:
  struct Out {
    // Stays -1 until Main has returned, a value no test here expects.
    int status = -1;
    std::string out;
    std::string err;
  };
  // Runs the request with an engine that asks the scripted model.
  Out Call(const std::string& request, const std::vector<std::string>& args = {}) {
    // Streams stand in for stdin, stdout and stderr, so a test can compare both outputs byte for
    // byte.
    std::istringstream in(request);
    std::ostringstream out, err;
    Out r;
    // Reads model_ when the factory is called, not when the fixture is built. A test may therefore
    // put a new script into model_ before each Call.
    engine::Factory engines = [this](std::shared_ptr<const config::Config> cfg, engine::EngineOptions opts) {
      return engine::NewWithProvider(std::move(cfg), model_, std::move(opts));
    };
    // The lookup callback finds nothing for any name it is asked, so no setting of the machine
    // running the tests comes in through it.
    r.status = Main(
        args, in, out, err, [](std::string_view) -> std::optional<std::string> { return std::nullopt; }, engines);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // extra is pasted in right before the closing brace, so it must be empty or start with a comma:
  // `,"options":{"maxRepairs":0}` becomes one more top-level member after query.
  static std::string Request(const std::string& extra) {
    return R"({"op":"translate","config":)" + kConfig + R"(,"query":"paid orders")" + extra + "}";
  }

  // The engine shares ownership of the script, and the fixture keeps its own reference. Calls()
  // can thus still be read after Call has returned and its engine is gone.
  std::shared_ptr<testing::ScriptedProvider> model_ = std::make_shared<testing::ScriptedProvider>();
};

TEST_F(TranslateDispatchTest, SuccessDocument) {
  // "bad" holds no JSON object, so the first attempt is rejected and a repair follows. The second
  // reply is accepted in spite of its code fence. Hence repairAttempts is 1 and providerUsed is
  // "backup", the endpoint of the accepted reply.
  model_->Reply("bad", "main").Reply("```json\n" + kValid + "\n```", "backup");
  Out r = Call(Request(R"(,"scope":{"tenant_id":"acme"},"options":{"includeRaw":true,"scopeInAst":true})"));
  EXPECT_EQ(r.status, 0);
  // Comparing the whole text also fixes the key order and the closing newline. The scope condition
  // comes first in the AND, so "acme" is $1 and "paid" is $2; raw keeps the fence that parsing had
  // to look past.
  EXPECT_EQ(r.out,
            R"({"success":true,"protocol":"1.2","op":"translate",)"
            R"("warnings":["filtering on non-indexed field \"tenant_id\" may be slow",)"
            R"("filtering on non-indexed field \"status\" may be slow"],"backend":"sql",)"
            "\"sql\":\"SELECT * FROM orders WHERE (tenant_id = $1 AND status = $2)\",\"args\":[\"acme\",\"paid\"],"
            R"("ast":{"version":"1.0","entity":"orders","filter":{"type":"logical","op":"AND","children":[)"
            R"({"type":"comparison","field":"tenant_id","operator":"equals","value":{"kind":"string","v":"acme"}},)"
            R"({"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"paid"}}]}},)"
            R"("explain":"Return all fields from orders where status equals \"paid\". Always scoped to tenant_id )"
            R"(equals \"acme\".","scope":[{"field":"tenant_id","operator":"equals",)"
            R"("value":{"kind":"string","v":"acme"},"declared":true}],"providerUsed":"backup","repairAttempts":1,)"
            R"("raw":"```json\n{\"filter\":{\"type\":\"comparison\",\"field\":\"status\",)"
            R"(\"operator\":\"equals\",\"value\":{\"kind\":\"enum\",\"v\":\"paid\"}}}\n```"})"
            "\n");
}

TEST_F(TranslateDispatchTest, PlainSuccessLeavesOutEmptyKeys) {
  // No endpoint name is given with the reply, which is what leaves providerUsed without a value.
  model_->Reply(kValid);
  Out r = Call(Request(""));
  EXPECT_EQ(r.status, 0);
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  // Without includeRaw, a provider that names no endpoint and no repairs,
  // those keys are left out; the model's own tree is returned.
  EXPECT_EQ(v->Find("raw"), nullptr);
  EXPECT_EQ(v->Find("providerUsed"), nullptr);
  EXPECT_EQ(v->Find("repairAttempts"), nullptr);
  EXPECT_EQ(v->Find("scope"), nullptr);
  const json::Value* ast = v->Find("ast");
  ASSERT_NE(ast, nullptr);
  // The root is still the bare comparison, not a logical AND, since no scope was passed that could
  // be joined to it.
  EXPECT_EQ(ast->Find("filter")->Find("type")->str(), "comparison");
}

TEST_F(TranslateDispatchTest, FailureResponses) {
  // want is the whole output when it ends in a newline, otherwise only its beginning. The prefix
  // form suits messages whose tail is long, such as a list of findings.
  struct Case {
    const char* name;
    std::vector<std::string> replies;  // "!" fails the call
    std::string extra;
    std::string want;
  };
  const std::string unknownField = R"(unknown field \"stauts\" (did you mean \"status\"?))";
  // By default three attempts are made, and a parse failure and a validation failure draw on the
  // same budget. With maxRepairs 0 only the first attempt remains. A refusal, a policy violation
  // or a transport failure ends the loop at once, and a bad scope ends the request before the
  // model is asked.
  const std::vector<Case> cases = {
      {"budget spent on validation",
       {"x", kInvalid, kInvalid},
       "",
       R"({"success":false,"protocol":"1.2","op":"translate","code":"VALIDATION_FAILED",)"
       R"("message":"translation failed validation after 3 attempt(s); last error: )"},
      {"budget spent on parsing",
       {"x"},
       R"(,"options":{"maxRepairs":0})",
       R"({"success":false,"protocol":"1.2","op":"translate","code":"MODEL_OUTPUT",)"
       R"("message":"model returned unparseable output on all 1 attempt(s); last error: planner: model output not )"
       R"(parseable: no JSON object found in model output"})"
       "\n"},
      {"refusal on a repair",
       {"x", R"({"unsupported":"no refunds field"})"},
       "",
       R"({"success":false,"protocol":"1.2","op":"translate","code":"UNSUPPORTED_REQUEST",)"
       R"("message":"request is not supported by this config: no refunds field"})"
       "\n"},
      {"policy never repaired",
       {kPolicy},
       "",
       R"({"success":false,"protocol":"1.2","op":"translate","code":"POLICY_VIOLATION",)"
       R"("message":"filter on status too","policyError":{"field":"email","requireAlsoOneOf":["status"],)"
       R"("message":"filter on status too"}})"
       "\n"},
      {"transport",
       {"!"},
       "",
       R"({"success":false,"protocol":"1.2","op":"translate","code":"MODEL_TRANSPORT",)"
       R"("message":"planner: model call failed: model transport failure: provider: refused"})"
       "\n"},
      {"scope before any call",
       {},
       R"(,"scope":{"tenant_id":["a",{"b":1}]})",
       R"({"success":false,"protocol":"1.2","op":"translate","code":"INVALID_SCOPE",)"},
  };
  for (const Case& c : cases) {
    // A fresh script for each case keeps unused replies and recorded calls of the case before out
    // of the count below.
    model_ = std::make_shared<testing::ScriptedProvider>();
    for (const auto& reply : c.replies) {
      if (reply == "!") {
        model_->Fail(failure::Error("provider: refused"));
      } else {
        model_->Reply(reply);
      }
    }
    Out r = Call(Request(c.extra));
    EXPECT_EQ(r.status, 1) << c.name;
    // Shows that the loop neither stopped early nor asked once more than scripted; for the scope
    // case the count must be 0.
    EXPECT_EQ(model_->Calls().size(), c.replies.size()) << c.name;
    if (c.want.ends_with("\n")) {
      EXPECT_EQ(r.out, c.want) << c.name;
    } else {
      EXPECT_TRUE(r.out.starts_with(c.want)) << c.name << "\n" << r.out;
    }
  }
}

TEST_F(TranslateDispatchTest, ValidationDetailsDescribeTheLastAttempt) {
  // The field name is right this time, but "lost" is not among the enum's values. The two attempts
  // therefore fail on different fields, and the details tell which one they came from.
  const std::string otherInvalid =
      R"({"filter":{"type":"comparison","field":"status","operator":"equals","value":{"kind":"enum","v":"lost"}}})";
  model_->Reply(kInvalid).Reply(otherInvalid);
  // One repair means two attempts, so the second reply is the last one judged.
  Out r = Call(Request(R"(,"options":{"maxRepairs":1})"));
  auto v = json::Parse(r.out);
  ASSERT_TRUE(v) << r.out;
  const json::Value* details = v->Find("details");
  ASSERT_NE(details, nullptr) << r.out;
  // Exactly one finding: those of the first attempt are not added to those of the last.
  ASSERT_EQ(details->items().size(), 1u) << r.out;
  EXPECT_EQ(details->items()[0].Find("field")->str(), "status") << r.out;
  EXPECT_EQ(v->Find("policyError"), nullptr);
  // The second message carried the first attempt's findings back.
  ASSERT_EQ(model_->Calls().size(), 2u);
  EXPECT_NE(model_->Calls()[1].User.find("Your previous JSON failed validation: "), std::string::npos);
  EXPECT_NE(model_->Calls()[1].User.find("stauts"), std::string::npos) << model_->Calls()[1].User;
}

// Reads the diagnostics as one JSON value per line. A line that does not parse is recorded as a
// failure and skipped, so the others are still returned. EXPECT is needed here because ASSERT
// cannot be used in a function that returns a value.
std::vector<json::Value> Lines(const std::string& err) {
  std::vector<json::Value> out;
  std::istringstream s(err);
  for (std::string line; std::getline(s, line);) {
    auto v = json::Parse(line);
    EXPECT_TRUE(v) << line;
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

TEST_F(TranslateDispatchTest, DiagnosticsCarryRawOnlyOnFailedAttempts) {
  model_->Reply("not json").Reply(kValid);
  // Debug is the level at which the rejected reply's raw text is written out.
  Out r = Call(Request(""), {"--log-level", "debug"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> msgs;
  for (const json::Value& line : Lines(r.err)) {
    const std::string msg = line.Find("msg")->str();
    msgs.push_back(msg);
    const json::Value* raw = line.Find("raw");
    if (msg == "attempt rejected: model output not parseable") {
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(raw->str(), "not json");
      EXPECT_EQ(line.Find("error_code")->str(), "MODEL_OUTPUT");
    } else {
      EXPECT_EQ(raw, nullptr) << msg;
    }
  }
  // Fixes number and order of the messages: one per attempt, then the end of generation, then the
  // end of the request. A new debug line on this path has to be added here.
  EXPECT_EQ(msgs,
            (std::vector<std::string>{"attempt rejected: model output not parseable", "attempt produced a valid AST",
                                      "query generation completed", "request completed"}));

  // At info level the failed attempt is still told, without its raw text.
  model_ = std::make_shared<testing::ScriptedProvider>();
  model_->Reply("not json").Reply(kValid);
  Out info = Call(Request(""), {"--log-level", "info"});
  for (const json::Value& line : Lines(info.err)) EXPECT_EQ(line.Find("raw"), nullptr);
  EXPECT_NE(info.err.find("attempt rejected: model output not parseable"), std::string::npos) << info.err;
}

}  // namespace
}  // namespace palimbra::cli

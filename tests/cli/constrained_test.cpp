// Constrained replies through the whole request cycle, against a loopback
// model endpoint in each wire dialect: the reply arrives as JSON under the
// schema, translates to exactly what the unconstrained path makes of the
// same tree, and a refused schema falls back in view of the log. Also the
// schema op.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/fake_model_server.h"
#include "support/model_dialects.h"

namespace palimbra::cli {
namespace {

using testsupport::ChatReply;
using testsupport::FakeModelServer;
using testsupport::MessagesReply;

constexpr char kKeyVar[] = "PL_CONSTRAINED_CLI_KEY";

struct Out {
  int status = -1;
  std::string out;
  std::string err;
};

Out call(const std::string& request, const std::vector<std::string>& args = {}) {
  std::istringstream in(request);
  std::ostringstream out, err;
  Out r;
  r.status = Main(args, in, out, err, [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  r.out = out.str();
  r.err = err.str();
  return r;
}

const std::string kFields =
    R"("fields":[{"name":"status","type":"enum","values":["paid","shipped"]},{"name":"total","type":"number"},)"
    R"({"name":"email","type":"string"},{"name":"created","type":"date"}])";

std::string config(const std::string& model) {
  return R"({"entity":"orders","backends":{"sql":{"table":"orders"},"mongo":{"collection":"orders"}},)" + kFields +
         R"(,"model":)" + model + "}";
}

std::string translate(const std::string& model, const std::string& backend, const std::string& options = "{}") {
  return R"({"op":"translate","backend":")" + backend +
         R"(","query":"paid or shipped orders with an email",)"
         R"("config":)" +
         config(model) + R"(,"options":)" + options + "}";
}

// The same tree as a model writes it freely and as a strict schema makes it
// write it: every member present, null for none.
const std::string kFree =
    R"({"filter":{"type":"logical","op":"AND","children":[{"type":"comparison","field":"status","operator":"in",)"
    R"("value":{"kind":"array","v":["paid","shipped"]}},{"type":"comparison","field":"email","operator":"isNotNull"},)"
    R"({"type":"comparison","field":"created","operator":"after","value":{"kind":"date","v":"2024-01-01"}}]},)"
    R"("sort":[{"field":"total","dir":"DESC"}],"limit":20})";
const std::string kStrict =
    R"({"version":"1.0","entity":"orders","select":null,"filter":{"type":"logical","op":"AND","children":[)"
    R"({"type":"comparison","field":"status","operator":"in","value":{"kind":"array","v":["paid","shipped"]}},)"
    R"({"type":"comparison","field":"email","operator":"isNotNull","value":null},{"type":"comparison",)"
    R"("field":"created","operator":"after","value":{"kind":"date","v":"2024-01-01"}}]},)"
    R"("sort":[{"field":"total","dir":"DESC"}],"limit":20,"offset":null,"unsupported":null})";

std::string toolUse(const std::string& input) {
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)"
         R"({"type":"text","text":"Calling the tool."},{"type":"tool_use","id":"toolu_1","name":"query_tree",)"
         R"("input":)" +
         input + R"(}],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":5}})";
}

struct Dialect {
  std::string name;
  bool anthropic;
};

std::string block(const Dialect& d, const FakeModelServer& s, const std::string& extra) {
  if (d.anthropic) {
    return R"({"provider":"anthropic","model":"claude-x","baseURL":")" + s.BaseURL() + R"(","apiKeyEnv":")" + kKeyVar +
           R"(","retryBackoffMs":1)" + extra + "}";
  }
  return R"({"provider":"acme","model":"m1","baseURL":")" + s.BaseURL() + R"(/v1","retryBackoffMs":1)" + extra + "}";
}

// The schema member of a request body, compact.
std::string sentSchema(const std::string& body, bool anthropic) {
  auto doc = json::Parse(body);
  if (!doc) return "<unreadable body>";
  const json::Value* s = anthropic ? doc->Find("tools") : doc->Find("response_format");
  if (s == nullptr) return "<absent>";
  s = anthropic ? s->items()[0].Find("input_schema") : s->Find("json_schema")->Find("schema");
  auto text = json::Encode(*s);
  return text ? *text : "<unencodable>";
}

class ConstrainedCLI : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override { ::setenv(kKeyVar, "sk-ant-constrained-0123456789", 1); }
  void TearDown() override { ::unsetenv(kKeyVar); }
};

TEST_P(ConstrainedCLI, SameResultAsTheUnconstrainedPath) {
  const Dialect& d = GetParam();
  for (const std::string backend : {"sql", "mongo"}) {
    FakeModelServer free, constrained;
    free.SetFallback({200, d.anthropic ? MessagesReply(kFree) : ChatReply(kFree)});
    constrained.SetFallback({200, d.anthropic ? toolUse(kStrict) : ChatReply(kStrict)});
    Out a = call(translate(block(d, free, ""), backend));
    Out b = call(translate(block(d, constrained, R"(,"structuredOutput":true)"), backend));
    ASSERT_EQ(a.status, 0) << a.out;
    ASSERT_EQ(b.status, 0) << b.out;
    EXPECT_EQ(b.out, a.out) << d.name << " " << backend;

    // The constrained request carried the schema the schema op answers.
    ASSERT_EQ(constrained.RequestCount(), 1u);
    Out schema = call(R"({"op":"schema","config":)" + config(block(d, constrained, "")) + "}");
    ASSERT_EQ(schema.status, 0) << schema.out;
    auto doc = json::Parse(schema.out);
    ASSERT_TRUE(doc);
    auto want = json::Encode(*doc->Find("schema"));
    ASSERT_TRUE(want);
    EXPECT_EQ(sentSchema(constrained.Requests()[0].Body, d.anthropic), *want);
    EXPECT_EQ(sentSchema(free.Requests()[0].Body, d.anthropic), "<absent>");
  }
  // includeRaw returns what the model wrote: for a forced tool call, its
  // input as compact JSON.
  FakeModelServer server;
  server.SetFallback({200, d.anthropic ? toolUse(kStrict) : ChatReply(kStrict)});
  Out r = call(translate(block(d, server, R"(,"structuredOutput":true)"), "sql", R"({"includeRaw":true})"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc);
  ASSERT_NE(doc->Find("raw"), nullptr) << r.out;
  EXPECT_EQ(doc->Find("raw")->str(), kStrict);
}

TEST_P(ConstrainedCLI, RefusedSchemaFallsBackVisibly) {
  const Dialect& d = GetParam();
  FakeModelServer server;
  const std::string refusal =
      d.anthropic ? testsupport::MessagesError("invalid_request_error", "tool_choice: not supported here")
                  : R"({"error":{"message":"This model does not support json_schema","param":"response_format"}})";
  server.Script({{400, refusal}, {200, d.anthropic ? MessagesReply(kFree) : ChatReply(kFree)}});
  Out r =
      call(translate(block(d, server, R"(,"structuredOutput":true,"maxRetries":0)"), "sql"), {"--log-level", "debug"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(server.RequestCount(), 2u);
  EXPECT_NE(sentSchema(server.Requests()[0].Body, d.anthropic), "<absent>");
  EXPECT_EQ(sentSchema(server.Requests()[1].Body, d.anthropic), "<absent>");
  // Two model_call lines: the refusal, then the resend that answered.
  std::vector<std::string> calls;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(R"("operation":"model_call")") != std::string::npos) calls.push_back(line);
  }
  ASSERT_EQ(calls.size(), 2u) << r.err;
  EXPECT_NE(calls[0].find(R"("msg":"model call failed")"), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("INVALID_REQUEST"), std::string::npos) << calls[0];
  EXPECT_NE(calls[1].find(R"("outcome":"ok")"), std::string::npos) << calls[1];
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConstrainedCLI, ::testing::Values(Dialect{"chat", false}, Dialect{"messages", true}),
                         [](const auto& info) { return info.param.name; });

TEST(SchemaOp, AnswersTheSchemaOrInvalidConfig) {
  Out r = call(R"({"op":"schema","config":{"entity":"orders","backends":{"sql":{"table":"orders"}},)"
               R"("fields":[{"name":"total","type":"number","operators":["gt"]}]}})");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.starts_with(R"({"success":true,"protocol":"1.2","op":"schema","schema":{"type":"object",)"))
      << r.out;
  EXPECT_NE(r.out.find(R"("field":{"type":"string","enum":["total"]},"operator":{"type":"string","enum":["gt"]})"),
            std::string::npos)
      << r.out;

  Out bad = call(R"({"op":"schema","config":{"entity":"orders","fields":[]}})");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find(R"("code":"INVALID_CONFIG")"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find(R"("op":"schema")"), std::string::npos) << bad.out;
  Out none = call(R"({"op":"schema"})");
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find(R"("code":"INVALID_REQUEST")"), std::string::npos) << none.out;

  // A configuration too large for the full schema says how it was coarsened.
  std::string fields;
  for (int i = 0; i < 400; ++i)
    fields += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(","type":"number"})";
  Out big = call(
      R"({"op":"schema","config":{"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":[)" + fields + "]}}",
      {"--log-level", "debug"});
  ASSERT_EQ(big.status, 0) << big.out;
  EXPECT_NE(big.err.find(R"("step":"operator_pairing")"), std::string::npos) << big.err;
}

}  // namespace
}  // namespace palimbra::cli

// Constrained replies in both wire dialects: what the request carries, how
// the reply is read, and the one resend without the schema when an endpoint
// refuses it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/records.h"
#include "constrain/schema.h"
#include "failure/provider_error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "provider/anthropic.h"
#include "provider/exchange.h"
#include "provider/fallback.h"
#include "provider/openai.h"
#include "support/fake_model_server.h"
#include "support/model_dialects.h"

namespace palimbra::provider {
namespace {

using std::chrono::nanoseconds;
using testsupport::ChatDialect;
using testsupport::ChatReply;
using testsupport::FakeModelServer;
using testsupport::MessagesDialect;
using testsupport::MessagesError;
using testsupport::MessagesReply;

constexpr char kKeyVar[] = "PL_STRUCTURED_TEST_KEY";
constexpr std::string_view kKey = "sk-ant-structured-0123456789";

const std::string kFields =
    R"("fields":[{"name":"status","type":"enum","values":["paid","open"]},{"name":"total","type":"number"}])";

std::shared_ptr<const config::Config> loadConfig(const std::string& models) {
  auto cfg = config::ParseConfig(R"({"entity":"orders","backends":{"sql":{"table":"orders"}},)" + kFields + "," +
                                 models + "}");
  if (!cfg) {
    ADD_FAILURE() << cfg.error().message();
    return nullptr;
  }
  return *cfg;
}

std::string enc(const json::Value& v) {
  auto s = json::Encode(v);
  return s ? *s : "<unencodable>";
}

const std::string kTree = R"({"version":"1.0","entity":"orders","select":null,"filter":{"type":"comparison",)"
                          R"("field":"total","operator":"gt","value":{"kind":"number","v":100}},"sort":null,)"
                          R"("limit":10,"offset":null,"unsupported":null})";

struct Events {
  std::vector<observe::Event> all;
  observe::Observer observer() {
    return [this](const failure::Context&, observe::Event e) { all.push_back(std::move(e)); };
  }
  std::vector<observe::Event> of(std::string_view kind) const {
    std::vector<observe::Event> out;
    for (const auto& e : all) {
      if (e.Kind == kind) out.push_back(e);
    }
    return out;
  }
};

// A provider chain built from a configuration whose blocks point at fakes.
struct Chain {
  std::shared_ptr<ModelProvider> provider;
  Events events;
  explicit Chain(const config::Config& cfg) : provider(ProvidersFrom(cfg)) {
    provider->AsObserverSetter()->SetObserver(events.observer());
  }
  failure::Result<ModelReply> call() { return provider->Complete(failure::Context(), "SYS", "USER"); }
};

std::string chatBlock(const FakeModelServer& s, std::string extra = "") {
  return R"({"provider":"acme","model":"m1","baseURL":")" + s.BaseURL() + R"(/v1","retryBackoffMs":1)" + extra + "}";
}

TEST(StructuredChat, RequestCarriesTheSchemaInsteadOfJSONMode) {
  FakeModelServer server;
  server.SetGate(ChatDialect());
  server.SetFallback({200, ChatReply(kTree)});
  auto cfg = loadConfig(R"("model":)" + chatBlock(server, R"(,"jsonMode":true,"structuredOutput":true)"));
  ASSERT_TRUE(cfg);
  Chain c(*cfg);
  auto r = c.call();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, kTree);
  const std::string schema = enc(constrain::Build(*cfg).Doc);
  const std::string msgs = R"("messages":[{"role":"system","content":"SYS"},{"role":"user","content":"USER"}])";
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Body, R"({"model":"m1",)" + msgs +
                                           R"(,"temperature":0,"response_format":{"type":"json_schema",)"
                                           R"("json_schema":{"name":"query_tree","strict":true,"schema":)" +
                                           schema + "}}}");
  // Off (absent or false), the body is what it always was.
  for (std::string flag : {"", R"(,"structuredOutput":false)"}) {
    FakeModelServer plain;
    plain.SetFallback({200, ChatReply(kTree)});
    auto off = loadConfig(R"("model":)" + chatBlock(plain, R"(,"jsonMode":true)" + flag));
    ASSERT_TRUE(off);
    Chain p(*off);
    ASSERT_TRUE(p.call());
    EXPECT_EQ(plain.Requests()[0].Body,
              R"({"model":"m1",)" + msgs + R"(,"temperature":0,"response_format":{"type":"json_object"}})");
  }
}

TEST(StructuredChat, RefusedSchemaIsResentOnceWithout) {
  const std::string msgs = R"("messages":[{"role":"system","content":"SYS"},{"role":"user","content":"USER"}])";
  struct Case {
    std::string name;
    std::string refusal;  // the 400 body
    bool resent;
  };
  const std::vector<Case> cases = {
      {"param names response_format",
       R"({"error":{"message":"Invalid schema","type":"invalid_request_error","param":"response_format"}})", true},
      {"param names a member below it", R"({"error":{"message":"bad","param":"response_format.json_schema.schema"}})",
       true},
      {"no param, the message names json_schema",
       R"({"error":{"message":"json_schema is not supported by this server","param":null}})", true},
      {"no param, the message names response_format",
       R"({"error":{"message":"Unrecognized request argument supplied: response_format"}})", true},
      {"param names something else",
       R"({"error":{"message":"response_format is fine, messages are not",)"
       R"("param":"messages"}})",
       false},
      {"the message names nothing", R"({"error":{"message":"context length exceeded"}})", false},
      {"a word that only contains the name", R"({"error":{"message":"my_response_formats are odd"}})", false},
  };
  for (const Case& c : cases) {
    for (bool jsonMode : {false, true}) {
      FakeModelServer server;
      server.Script({{400, c.refusal}, {200, ChatReply(kTree)}});
      auto cfg =
          loadConfig(R"("model":)" + chatBlock(server, std::string(R"(,"structuredOutput":true,"maxRetries":0)") +
                                                           (jsonMode ? R"(,"jsonMode":true)" : "")));
      ASSERT_TRUE(cfg);
      Chain chain(*cfg);
      auto r = chain.call();
      auto calls = chain.events.of(observe::kKindModelCall);
      if (!c.resent) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(server.RequestCount(), 1u) << c.name;
        ASSERT_EQ(calls.size(), 1u) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      auto reqs = server.Requests();
      ASSERT_EQ(reqs.size(), 2u) << c.name;
      EXPECT_NE(reqs[0].Body.find(R"("type":"json_schema")"), std::string::npos);
      // Without the schema; jsonMode still asks for JSON.
      EXPECT_EQ(reqs[1].Body, R"({"model":"m1",)" + msgs + R"(,"temperature":0)" +
                                  (jsonMode ? R"(,"response_format":{"type":"json_object"}})" : "}"))
          << c.name;
      // Two exchanges of the same attempt, each with its event; the resend
      // does not count against maxRetries (0 here).
      ASSERT_EQ(calls.size(), 2u) << c.name;
      EXPECT_EQ(calls[0].Retry, 0);
      EXPECT_EQ(calls[0].Outcome, observe::Outcome::TransportError);
      EXPECT_EQ(calls[0].ErrorKind, failure::Word(failure::ProviderErrorKind::InvalidRequest));
      EXPECT_EQ(calls[1].Retry, 0);
      EXPECT_EQ(calls[1].Outcome, observe::Outcome::OK);
    }
  }
}

TEST(StructuredChat, RefusalHoldsForTheRestOfTheRequestOnThatEndpointOnly) {
  FakeModelServer first;
  FakeModelServer second;
  // The first endpoint refuses the schema, then fails twice in ways worth a
  // retry; the second answers.
  first.Script({{400, R"({"error":{"message":"bad","param":"response_format"}})"},
                {503, "busy"},
                {400, R"({"error":{"message":"json_object too","param":"response_format"}})"}});
  second.SetFallback({200, ChatReply(kTree)});
  auto cfg = loadConfig(R"("model":)" + chatBlock(first, R"(,"structuredOutput":true,"jsonMode":true)") +
                        R"(,"models":[)" + chatBlock(second, R"(,"structuredOutput":true)") + "]");
  ASSERT_TRUE(cfg);
  Chain chain(*cfg);
  auto r = chain.call();
  ASSERT_TRUE(r) << r.error().message();
  auto a = first.Requests();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_NE(a[0].Body.find("json_schema"), std::string::npos);
  for (size_t i = 1; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Body.find("json_schema"), std::string::npos) << i;
    EXPECT_NE(a[i].Body.find(R"("response_format":{"type":"json_object"})"), std::string::npos) << i;
  }
  // A refusal of what the fallback sent is final: no third form to try.
  auto calls = chain.events.of(observe::kKindModelCall);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].Retry, 0);
  EXPECT_EQ(calls[1].Retry, 0);
  EXPECT_EQ(calls[2].Retry, 1);
  EXPECT_EQ(calls[2].ErrorKind, failure::Word(failure::ProviderErrorKind::InvalidRequest));
  // The other entry of the chain still sends the schema.
  ASSERT_EQ(second.RequestCount(), 1u);
  EXPECT_NE(second.Requests()[0].Body.find(R"("type":"json_schema")"), std::string::npos);
}

struct MessagesKey {
  MessagesKey() { ::setenv(kKeyVar, std::string(kKey).c_str(), 1); }
  ~MessagesKey() { ::unsetenv(kKeyVar); }
};

std::string messagesBlock(const FakeModelServer& s, std::string extra = "") {
  return R"({"provider":"anthropic","model":"claude-x","baseURL":")" + s.BaseURL() + R"(","apiKeyEnv":")" + kKeyVar +
         R"(","retryBackoffMs":1)" + extra + "}";
}

std::string toolUseReply(const std::string& input, const std::string& text = "") {
  std::string content;
  if (!text.empty()) content = R"({"type":"text","text":)" + testsupport::jsonText(text) + "},";
  content += R"({"type":"tool_use","id":"toolu_1","name":"query_tree","input":)" + input + "}";
  return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[)" + content +
         R"(],"stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":5}})";
}

TEST(StructuredMessages, ForcedToolCallCarriesTheTree) {
  MessagesKey key;
  FakeModelServer server;
  server.SetGate(MessagesDialect(std::string(kKey)));
  // Spacing and key order of the endpoint's JSON do not survive: the reply
  // is the input written compactly.
  const std::string spaced = R"({ "limit" : 10, "filter" : null, "select" : [ "status" ] })";
  server.Script({{200, toolUseReply(spaced, "Here is the query:")}, {200, toolUseReply(kTree)}});
  auto cfg = loadConfig(R"("model":)" + messagesBlock(server, R"(,"structuredOutput":true)"));
  ASSERT_TRUE(cfg);
  Chain chain(*cfg);
  auto r = chain.call();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, R"({"limit":10,"filter":null,"select":["status"]})");  // the tool input wins over the text
  auto again = chain.call();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text, kTree);
  const std::string schema = enc(constrain::Build(*cfg).Doc);
  EXPECT_EQ(server.Requests()[0].Body,
            R"({"model":"claude-x","max_tokens":1024,"system":"SYS","messages":[{"role":"user","content":"USER"}],)"
            R"("tools":[{"name":"query_tree","description":)" +
                testsupport::jsonText(constrain::kToolDescription) + R"(,"input_schema":)" + schema +
                R"(}],"tool_choice":{"type":"tool","name":"query_tree"}})");

  // Without structuredOutput nothing changes: no tools, and a tool_use
  // block does not stand in for the text.
  FakeModelServer plain;
  plain.SetFallback({200, toolUseReply(spaced, "just text")});
  auto off = loadConfig(R"("model":)" + messagesBlock(plain));
  ASSERT_TRUE(off);
  Chain p(*off);
  auto t = p.call();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Text, "just text");
  EXPECT_EQ(plain.Requests()[0].Body,
            R"({"model":"claude-x","max_tokens":1024,"system":"SYS","messages":[{"role":"user","content":"USER"}]})");
}

TEST(StructuredMessages, RefusedToolIsResentOnceWithout) {
  MessagesKey key;
  FakeModelServer server;
  server.SetGate(MessagesDialect(std::string(kKey)));
  server.Script({{400, MessagesError("invalid_request_error", "tools.0.input_schema: JSON schema is invalid")},
                 {200, MessagesReply(kTree)}});
  auto cfg = loadConfig(R"("model":)" + messagesBlock(server, R"(,"structuredOutput":true,"maxRetries":0)"));
  ASSERT_TRUE(cfg);
  Chain chain(*cfg);
  auto r = chain.call();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, kTree);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].Body.find(R"("tool_choice")"), std::string::npos);
  EXPECT_EQ(reqs[1].Body.find(R"("tools")"), std::string::npos);
  EXPECT_EQ(reqs[1].Body.find(R"("tool_choice")"), std::string::npos);
  auto calls = chain.events.of(observe::kKindModelCall);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ErrorKind, failure::Word(failure::ProviderErrorKind::InvalidRequest));
  EXPECT_EQ(calls[1].Retry, 0);
  EXPECT_EQ(calls[1].Outcome, observe::Outcome::OK);

  // A 400 about something else is not resent.
  FakeModelServer other;
  other.SetFallback({400, MessagesError("invalid_request_error", "messages: text content blocks must be non-empty")});
  auto cfg2 = loadConfig(R"("model":)" + messagesBlock(other, R"(,"structuredOutput":true)"));
  ASSERT_TRUE(cfg2);
  Chain c2(*cfg2);
  EXPECT_FALSE(c2.call());
  EXPECT_EQ(other.RequestCount(), 1u);
}

TEST(StructuredOutput, CoarsenedSchemaIsReported) {
  FakeModelServer server;
  server.SetFallback({200, ChatReply(kTree)});
  std::string fields;
  for (int i = 0; i < 400; ++i) fields += (i ? "," : "") + fmt::format(R"({{"name":"f{}","type":"number"}})", i);
  auto cfg = config::ParseConfig(R"({"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":[)" + fields +
                                 R"(],"model":)" + chatBlock(server, R"(,"structuredOutput":true)") + "}");
  ASSERT_TRUE(cfg) << cfg.error().message();
  Chain chain(**cfg);
  ASSERT_TRUE(chain.call());
  ASSERT_TRUE(chain.call());
  auto degraded = chain.events.of(observe::kKindSchemaDegraded);
  // Once per client, before its first exchange, one event per step.
  ASSERT_EQ(degraded.size(), constrain::Build(**cfg).Degraded.size());
  ASSERT_FALSE(degraded.empty());
  EXPECT_EQ(degraded[0].Step, constrain::kStepOperatorPairing);
  EXPECT_EQ(degraded[0].Provider, "acme");
  EXPECT_EQ(chain.events.all[0].Kind, observe::kKindSchemaDegraded);
  // The request still goes out, with the coarser schema.
  EXPECT_NE(server.Requests()[0].Body.find(R"("type":"json_schema")"), std::string::npos);
}

TEST(RefusesStructured, ReadsParamThenMessage) {
  struct Row {
    std::string body;
    bool want;
  };
  const std::vector<Row> rows = {
      {R"({"error":{"param":"tools"}})", true},
      {R"({"error":{"param":"tool_choice","message":"x"}})", true},
      {R"({"error":{"param":"tools[0].function"}})", true},
      {R"({"error":{"param":"","message":"tool_choice: unknown"}})", true},
      {R"({"error":{"param":"temperature","message":"tools are fine"}})", false},
      {R"({"error":{"message":"toolsets are not tools_x"}})", false},
      {R"({"error":"response_format"})", false},
      {"not json", false},
  };
  for (const Row& r : rows) EXPECT_EQ(refusesStructured(r.body), r.want) << r.body;
}

}  // namespace
}  // namespace palimbra::provider

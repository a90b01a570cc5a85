// The request bodies both model clients send, checked with the TypeScript
// compiler against the official Node SDKs' own request types: an unknown
// key, a misspelt member or a value of the wrong type fails. The bodies are
// the ones that reach a loopback endpoint, with and without constrained
// replies, and after an endpoint refused the schema. The types are the
// judges of shape only; whether a vendor accepts a given schema is its own
// matter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/load.h"
#include "provider/fallback.h"
#include "support/fake_model_server.h"
#include "support/model_dialects.h"

namespace palimbra::provider {
namespace {

namespace fs = std::filesystem;
using testsupport::ChatReply;
using testsupport::FakeModelServer;
using testsupport::MessagesReply;

constexpr char kKeyVar[] = "PL_SDK_TYPES_TEST_KEY";

// Configurations of different shapes: small, every type with policy, and
// one large enough that its schema is coarsened.
std::vector<std::string> fieldLists() {
  std::string many;
  for (int i = 0; i < 300; ++i)
    many += (i ? "," : "") + std::string(R"({"name":"n)") + std::to_string(i) + R"(","type":"string"})";
  return {
      R"([{"name":"status","type":"enum","values":["paid","open"]},{"name":"total","type":"number"}])",
      R"([{"name":"s","type":"string","operators":["regex","equals"]},{"name":"d","type":"date"},)"
      R"({"name":"b","type":"boolean"},{"name":"t","type":"array","itemType":"enum","values":["x","y"]},)"
      R"({"name":"q","type":"number","sortable":false,"returnable":false}])",
      "[" + many + "]",
  };
}

// The bodies one block sends: a first exchange, and with a scripted
// refusal of the schema, the resend.
std::vector<std::string> bodiesFor(const std::string& fields, const std::string& block, bool anthropic,
                                   FakeModelServer& server) {
  auto cfg = config::ParseConfig(R"({"entity":"orders","backends":{"sql":{"table":"orders"}},"fields":)" + fields +
                                 R"(,"model":)" + block + "}");
  if (!cfg) {
    ADD_FAILURE() << cfg.error().message();
    return {};
  }
  const std::string refusal = anthropic ? testsupport::MessagesError("invalid_request_error", "tools: unsupported")
                                        : R"({"error":{"message":"unsupported","param":"response_format"}})";
  const std::string ok = anthropic ? MessagesReply("{}") : ChatReply("{}");
  if (block.find("structuredOutput") != std::string::npos) server.Push({400, refusal});
  server.Push({200, ok});
  auto p = ProvidersFrom(**cfg);
  size_t before = server.RequestCount();
  (void)p->Complete(failure::Context(), "You write query trees.", "Request: open orders");
  std::vector<std::string> out;
  auto reqs = server.Requests();
  for (size_t i = before; i < reqs.size(); ++i) out.push_back(reqs[i].Body);
  return out;
}

TEST(SDKRequestTypes, BodiesTypeCheck) {
  const fs::path modules = fs::path(PALIMBRA_SOURCE_DIR) / "tests/js/node_modules";
  const fs::path tsc = modules / "typescript/bin/tsc";
  if (!fs::exists(tsc) || !fs::exists(modules / "openai") || !fs::exists(modules / "@anthropic-ai/sdk")) {
    GTEST_SKIP() << "tests/js/node_modules is missing: run `bash scripts/js-deps.sh`";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  ::setenv(kKeyVar, "sk-ant-sdk-types-0123456789", 1);

  std::string ts =
      "import type { ChatCompletionCreateParamsNonStreaming as Chat } from 'openai/resources/chat/completions';\n"
      "import type { MessageCreateParamsNonStreaming as Messages } from '@anthropic-ai/sdk/resources/messages';\n"
      "// The judges must be able to fail: misspelt members are refused.\n"
      "// @ts-expect-error\n"
      "export const chatBad: Chat = {\"model\":\"m\",\"messages\":[],\"response_format\":{\"type\":\"json_schema\","
      "\"json_schema\":{\"nam\":\"x\"}}};\n"
      "// @ts-expect-error\n"
      "export const messagesBad: Messages = {\"model\":\"m\",\"max_tokens\":1,\"messages\":[],"
      "\"tool_choice\":{\"type\":\"tool\",\"nam\":\"x\"}};\n";
  int chat = 0, messages = 0;
  size_t structured = 0;
  for (const std::string& fields : fieldLists()) {
    FakeModelServer server;
    const std::string base = R"("baseURL":")" + server.BaseURL() + R"(/v1","retryBackoffMs":1,"maxRetries":0)";
    for (const std::string& extra :
         {std::string(), std::string(R"(,"jsonMode":true,"maxTokens":300,"temperature":0.2)"),
          std::string(R"(,"structuredOutput":true)"),
          std::string(R"(,"structuredOutput":true,"jsonMode":true,"maxTokens":64)")}) {
      for (const std::string& body :
           bodiesFor(fields, R"({"provider":"acme","model":"m1",)" + base + extra + "}", false, server)) {
        if (body.find("json_schema") != std::string::npos) ++structured;
        ts += "export const chat" + std::to_string(chat++) + ": Chat = " + body + ";\n";
      }
    }
    FakeModelServer messagesServer;
    const std::string mbase = R"("baseURL":")" + messagesServer.BaseURL() + R"(","apiKeyEnv":")" + kKeyVar +
                              R"(","retryBackoffMs":1,"maxRetries":0)";
    for (const std::string& extra : {std::string(), std::string(R"(,"structuredOutput":true,"maxTokens":2048)")}) {
      for (const std::string& body : bodiesFor(
               fields, R"({"provider":"anthropic","model":"claude-x",)" + mbase + extra + "}", true, messagesServer)) {
        if (body.find("tool_choice") != std::string::npos) ++structured;
        ts += "export const messages" + std::to_string(messages++) + ": Messages = " + body + ";\n";
      }
    }
  }
  ::unsetenv(kKeyVar);
  // Each configuration: chat bodies plain, JSON mode, structured and its
  // resend, structured with JSON mode and its resend; messages plain,
  // forced tool and its resend.
  EXPECT_EQ(chat, 3 * 6);
  EXPECT_EQ(messages, 3 * 3);
  EXPECT_EQ(structured, 3u * 3);

  const fs::path dir = fs::temp_directory_path() / ("palimbra-sdk-types-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "bodies.ts") << ts;
  std::error_code ec;
  fs::create_directory_symlink(modules, dir / "node_modules", ec);
  ASSERT_FALSE(ec) << ec.message();
  std::string cmd = "cd '" + dir.string() + "' && node '" + tsc.string() +
                    "' --noEmit --strict --skipLibCheck --target es2022 --module commonjs bodies.ts 2>&1";
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int st = pclose(p);
  int status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  EXPECT_EQ(status, 0) << "tsc found type errors in " << (dir / "bodies.ts").string() << ":\n"
                       << output.substr(0, 16000);
  if (status == 0) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace palimbra::provider

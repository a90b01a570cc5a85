#include "provider/anthropic.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/records.h"
#include "failure/identities.h"
#include "failure/provider_error.h"
#include "provider/openai.h"
#include "provider/presets.h"
#include "support/fake_model_server.h"
#include "support/model_dialects.h"

namespace palimbra::provider {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::Block;
using testsupport::FakeModelServer;
using testsupport::MessagesDialect;
using testsupport::MessagesError;
using testsupport::MessagesReply;
using testsupport::ScriptedReply;

constexpr std::string_view kKey = "sk-ant-test-0123456789abcdef";
constexpr char kKeyVar[] = "PL_ANTHROPIC_TEST_KEY";

struct KeyInEnv {
  KeyInEnv() { ::setenv(kKeyVar, std::string(kKey).c_str(), 1); }
  ~KeyInEnv() { ::unsetenv(kKeyVar); }
};

// A client on the fake, which checks the dialect's door rules; waits are
// recorded instead of slept and events collected in order.
struct Harness {
  KeyInEnv env;
  FakeModelServer server;
  std::shared_ptr<AnthropicProvider> client;
  std::vector<nanoseconds> waits;
  std::vector<observe::Event> events;

  explicit Harness(config::ModelConfig m = {}) {
    m.Protocol = "anthropic";
    if (m.BaseURL.empty()) m.BaseURL = server.BaseURL() + "/";
    if (m.APIKeyEnv.empty()) m.APIKeyEnv = kKeyVar;
    server.SetGate(MessagesDialect(std::string(kKey)));
    client = NewAnthropicProvider(m);
    client->SetRetryHooks([](nanoseconds d) { return d; },
                          [this](const failure::Context&, nanoseconds d) {
                            waits.push_back(d);
                            return true;
                          });
    client->SetObserver([this](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
  }
  failure::Result<ModelReply> call(std::string_view system = "SYS", const failure::Context& ctx = failure::Context()) {
    return client->Complete(ctx, system, "USER");
  }
};

const failure::ProviderError& providerError(const failure::Result<ModelReply>& r) {
  static const failure::ProviderError none{};
  if (r) {
    ADD_FAILURE() << "call succeeded with " << r->Text;
    return none;
  }
  const failure::ProviderError* pe = failure::asProviderError(r.error());
  if (pe == nullptr) {
    ADD_FAILURE() << "no ProviderError in: " << r.error().message();
    return none;
  }
  return *pe;
}

TEST(AnthropicClient, BlockSettingsAndDefaults) {
  const std::string publicAPI(lookupPreset("anthropic")->BaseURL);
  struct Case {
    std::string name;
    config::ModelConfig block;
    std::string baseURL;
    std::string model;
    int64_t maxTokens;
    std::chrono::milliseconds timeout;
    std::string providerID;
  };
  auto block = [](std::string provider, std::string baseURL, std::string model, std::string protocol,
                  int64_t maxTokens = 0, int64_t timeout = 0) {
    config::ModelConfig m;
    m.Provider = std::move(provider);
    m.BaseURL = std::move(baseURL);
    m.Model = std::move(model);
    m.Protocol = std::move(protocol);
    m.MaxTokens = maxTokens;
    m.TimeoutSeconds = timeout;
    return m;
  };
  const Case cases[] = {
      {"preset alone", block("anthropic", "", "", ""), publicAPI, "claude-opus-4-8", 1024, 60s, "anthropic"},
      {"preset written loosely", block(" Anthropic ", "", "", ""), publicAPI, "claude-opus-4-8", 1024, 60s,
       " Anthropic "},
      {"OpenAI-compatible preset URL is replaced", block("groq", "", "m", "anthropic"), publicAPI, "m", 1024, 60s,
       "groq"},
      {"explicit URL with /openai is replaced", block("", "https://gw.example/openai/v1", "", "anthropic"), publicAPI,
       "claude-opus-4-8", 1024, 60s, "anthropic"},
      {"local preset URL is kept", block("ollama", "", "", "ANTHROPIC"), "http://localhost:11434/v1", "claude-opus-4-8",
       1024, 60s, "ollama"},
      {"protocol alone", block("", "", "", "anthropic"), publicAPI, "claude-opus-4-8", 1024, 60s, "anthropic"},
      {"explicit settings", block("", " http://127.0.0.1:9/proxy// ", "c-1", "anthropic", 50, 5),
       "http://127.0.0.1:9/proxy", "c-1", 50, 5s, "anthropic"},
      {"negative budget", block("anthropic", "", "", "", -3, -1), publicAPI, "claude-opus-4-8", 1024, 60s, "anthropic"},
  };
  for (const Case& c : cases) {
    auto p = std::dynamic_pointer_cast<AnthropicProvider>(ProviderFor(c.block));
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->BaseURL, c.baseURL) << c.name;
    EXPECT_EQ(p->Model, c.model) << c.name;
    EXPECT_EQ(p->MaxTokens, c.maxTokens) << c.name;
    EXPECT_EQ(p->HTTP.Timeout, c.timeout) << c.name;
    EXPECT_EQ(p->ProviderID, c.providerID) << c.name;
    EXPECT_EQ(p->Version, "2023-06-01") << c.name;
    EXPECT_EQ(p->MaxRetries, 2) << c.name;
  }
  // A blank protocol on the preset resolves to the other dialect.
  EXPECT_NE(std::dynamic_pointer_cast<OpenAIProvider>(ProviderFor(block("anthropic", "", "", "  "))), nullptr);
}

TEST(AnthropicClient, SendsTheMessagesRequest) {
  struct Case {
    std::string system;
    std::string body;
  };
  const Case cases[] = {
      {"SYS", R"({"model":"claude-opus-4-8","max_tokens":1024,"system":"SYS",)"
              R"("messages":[{"role":"user","content":"USER"}]})"},
      {"", R"({"model":"claude-opus-4-8","max_tokens":1024,"messages":[{"role":"user","content":"USER"}]})"},
      {"<a & \"b\">", R"({"model":"claude-opus-4-8","max_tokens":1024,"system":"\u003ca \u0026 \"b\"\u003e",)"
                      R"("messages":[{"role":"user","content":"USER"}]})"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.server.Push({200, MessagesReply("{\"filters\":[]}")});
    auto r = h.call(c.system);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Text, "{\"filters\":[]}");
    EXPECT_EQ(r->FinishReason, "end_turn");
    EXPECT_EQ(r->Endpoint, "");
    auto reqs = h.server.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Method, "POST");
    EXPECT_EQ(reqs[0].Path, "/v1/messages");
    ASSERT_TRUE(reqs[0].HasHeader("anthropic-version"));
    EXPECT_EQ(*reqs[0].Header("anthropic-version"), "2023-06-01");
    ASSERT_TRUE(reqs[0].HasHeader("content-type"));
    EXPECT_EQ(*reqs[0].Header("content-type"), "application/json");
    EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
    EXPECT_EQ(reqs[0].Body, c.body);
  }
}

TEST(AnthropicClient, NoKeyFailsWithoutARequest) {
  for (std::string_view value : {"unset", ""}) {
    Harness h;
    config::ModelConfig m;
    m.Provider = "anthropic";
    m.BaseURL = h.server.BaseURL();
    m.APIKeyEnv = "PL_ANTHROPIC_TEST_NO_KEY";
    if (value != "unset") ::setenv(m.APIKeyEnv.c_str(), std::string(value).c_str(), 1);
    auto client = NewAnthropicProvider(m);
    ::unsetenv(m.APIKeyEnv.c_str());
    std::vector<observe::Event> events;
    client->SetObserver([&](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
    auto r = client->Complete(failure::Context(), "s", "u");
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, failure::ProviderErrorKind::Auth);
    EXPECT_EQ(pe.Status, 0);
    ASSERT_FALSE(r);
    // No hint: the detail already says what to do.
    EXPECT_EQ(r.error().message(),
              "provider anthropic (claude-opus-4-8): AUTH: no API key (set the env var named in the config's "
              "apiKeyEnv)");
    EXPECT_EQ(h.server.RequestCount(), 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Outcome, observe::Outcome::TransportError);
    EXPECT_EQ(events[0].ErrorKind, "AUTH");
    EXPECT_EQ(events[0].Provider, "anthropic");
  }
}

TEST(AnthropicClient, RepliesAndTheirConditions) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;                                // expected reply text when the call succeeds
    std::optional<failure::ProviderErrorKind> kind;  // expected failure kind otherwise
    std::string detail;                              // exact, or a prefix when it ends with "*"
  };
  const Case cases[] = {
      {"text blocks joined around another block",
       MessagesReply({{"text", "{\"filters\":"}, {"tool_use", ""}, {"text", "[]}"}}), "{\"filters\":[]}", std::nullopt,
       ""},
      {"truncated with text", MessagesReply({{"text", "{\"filt"}}, "max_tokens", 300, 1024), "",
       failure::ProviderErrorKind::BadResponse,
       "reply truncated by the token budget (stop_reason=max_tokens; input=300, output=1024): raise model.maxTokens "
       "in the config"},
      {"context window full", MessagesReply({{"text", "{"}}, "model_context_window_exceeded", 7, 9), "",
       failure::ProviderErrorKind::BadResponse,
       "reply truncated by the token budget (stop_reason=model_context_window_exceeded; input=7, output=9): raise "
       "model.maxTokens in the config"},
      {"refusal", MessagesReply({{"text", "I can't"}}, "refusal"), "", failure::ProviderErrorKind::BadResponse,
       "request was refused by the model's safety classifier"},
      {"no text blocks", MessagesReply({{"tool_use", ""}}, "tool_use"), "", failure::ProviderErrorKind::BadResponse,
       "response contained no text content"},
      {"empty text", MessagesReply({{"text", ""}}), "", failure::ProviderErrorKind::BadResponse,
       "response contained no text content"},
      {"null document", "null", "", failure::ProviderErrorKind::BadResponse, "response contained no text content"},
      {"error with quota wording", MessagesError("billing_error", "Your credit balance is too low"), "",
       failure::ProviderErrorKind::Quota, "model error: Your credit balance is too low"},
      {"error without quota wording", MessagesError("overloaded_error", "Overloaded"), "",
       failure::ProviderErrorKind::BadResponse, "model error: Overloaded"},
      {"error beside text", R"({"content":[{"type":"text","text":"x"}],"error":{"message":"late failure"}})", "",
       failure::ProviderErrorKind::BadResponse, "model error: late failure"},
      {"not JSON", "<html>gateway</html>", "", failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"content of the wrong type", R"({"content":"text"})", "", failure::ProviderErrorKind::BadResponse,
       "decode response: *"},
      {"fractional token count", R"({"content":[],"usage":{"input_tokens":1.5}})", "",
       failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"deeply nested", std::string(100000, '['), "", failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"invalid UTF-8", "{\"content\":[{\"type\":\"text\",\"text\":\"\xff\xfe\"}]}", "",
       failure::ProviderErrorKind::BadResponse, "decode response: *"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.server.SetFallback({200, c.body});
    auto r = h.call();
    // None of these is cured by asking again.
    EXPECT_EQ(h.server.RequestCount(), 1u) << c.name;
    if (!c.kind) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Text, c.text) << c.name;
      continue;
    }
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, c.kind) << c.name;
    EXPECT_EQ(pe.Status, 200) << c.name;
    if (c.detail.ends_with("*")) {
      EXPECT_TRUE(pe.Detail.starts_with(c.detail.substr(0, c.detail.size() - 1))) << c.name << ": " << pe.Detail;
      EXPECT_GT(pe.Detail.size(), c.detail.size()) << c.name;
    } else {
      EXPECT_EQ(pe.Detail, c.detail) << c.name;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), pe.Error()) << c.name;  // no hint inside a 2xx reply
  }
}

TEST(AnthropicClient, StatusFailuresClassifyRetryAndHint) {
  const std::string authHint =
      ": check that the environment variable named by model.apiKeyEnv is exported in THIS process and holds a key "
      "valid for this endpoint";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    failure::ProviderErrorKind kind;
    int status;
    size_t requests;
    std::vector<nanoseconds> waits;
  };
  const Case cases[] = {
      {"overloaded, asked delay",
       {{529, MessagesError("overloaded_error", "Overloaded"), {{"Retry-After", "4"}}}},
       failure::ProviderErrorKind::Unavailable,
       529,
       3,
       {4s, 4s}},
      {"overloaded, own delay",
       {{529, MessagesError("overloaded_error", "Overloaded")}},
       failure::ProviderErrorKind::Unavailable,
       529,
       3,
       {250ms, 500ms}},
      {"rate limited",
       {{429, MessagesError("rate_limit_error", "Number of request tokens has exceeded your rate")}},
       failure::ProviderErrorKind::RateLimit,
       429,
       3,
       {250ms, 500ms}},
      {"out of credit",
       {{400, MessagesError("invalid_request_error", "Your credit balance is too low")}},
       failure::ProviderErrorKind::InvalidRequest,
       400,
       1,
       {}},
      {"model unknown",
       {{404, MessagesError("not_found_error", "model: claude-nope")}},
       failure::ProviderErrorKind::ModelNotFound,
       404,
       1,
       {}},
  };
  for (const Case& c : cases) {
    Harness h;
    h.server.SetFallback(c.replies.front());
    auto r = h.call();
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, c.kind) << c.name;
    EXPECT_EQ(pe.Status, c.status) << c.name;
    EXPECT_EQ(pe.Provider, "anthropic") << c.name;
    EXPECT_EQ(pe.Detail, c.replies.front().Body) << c.name;
    EXPECT_EQ(h.server.RequestCount(), c.requests) << c.name;
    EXPECT_EQ(h.waits, c.waits) << c.name;
    ASSERT_EQ(h.events.size(), c.requests) << c.name;
    for (size_t i = 0; i < h.events.size(); ++i) {
      EXPECT_EQ(h.events[i].Retry, static_cast<int64_t>(i)) << c.name;
      EXPECT_EQ(h.events[i].ErrorKind, failure::Word(c.kind)) << c.name;
    }
  }
  // A key the endpoint refuses: the gate answers 401, with the hint.
  Harness wrong;
  ::setenv(kKeyVar, "sk-ant-some-other-key-000", 1);
  wrong.client = NewAnthropicProvider([&] {
    config::ModelConfig m;
    m.BaseURL = wrong.server.BaseURL();
    m.Protocol = "anthropic";
    m.APIKeyEnv = kKeyVar;
    return m;
  }());
  auto r = wrong.call();
  EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Auth);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provider anthropic (claude-opus-4-8): AUTH [HTTP 401]: " +
                                     MessagesError("authentication_error", "invalid x-api-key") + authHint);
  EXPECT_EQ(wrong.server.RequestCount(), 1u);
}

TEST(AnthropicClient, EventsCountCachedPromptTokens) {
  struct Case {
    std::string name;
    std::string extraUsage;
    int64_t prompt;
  };
  const Case cases[] = {
      {"no cache fields", "", 10},
      {"cache written and read", R"(,"cache_creation_input_tokens":100,"cache_read_input_tokens":50)", 160},
      {"cache fields null", R"(,"cache_creation_input_tokens":null,"cache_read_input_tokens":null)", 10},
  };
  for (const Case& c : cases) {
    config::ModelConfig m;
    m.Provider = "vendor-x";
    m.Model = "c-2";
    Harness h(m);
    h.server.Script({{503, "busy"}, {200, MessagesReply({{"text", "a"}}, "end_turn", 10, 5, c.extraUsage)}});
    auto r = h.call();
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->TokenUsage.PromptTokens, c.prompt) << c.name;
    EXPECT_EQ(r->TokenUsage.CompletionTokens, 5) << c.name;
    ASSERT_EQ(h.events.size(), 2u) << c.name;
    EXPECT_EQ(h.events[0].Outcome, observe::Outcome::TransportError) << c.name;
    EXPECT_EQ(h.events[0].ErrorKind, "UNAVAILABLE") << c.name;
    const observe::Event& ok = h.events[1];
    EXPECT_EQ(ok.Kind, "model_call") << c.name;
    EXPECT_EQ(ok.Outcome, observe::Outcome::OK) << c.name;
    EXPECT_EQ(ok.Retry, 1) << c.name;
    EXPECT_EQ(ok.Provider, "vendor-x") << c.name;
    EXPECT_EQ(ok.Model, "c-2") << c.name;
    EXPECT_EQ(ok.PromptTokens, c.prompt) << c.name;
    EXPECT_EQ(ok.CompletionTokens, 5) << c.name;
    EXPECT_EQ(ok.TotalTokens, c.prompt + 5) << c.name;
    EXPECT_EQ(ok.HiddenTokens, 0) << c.name;
    EXPECT_EQ(ok.FinishReason, "end_turn") << c.name;
    EXPECT_FALSE(ok.Err) << c.name;
  }
  // A failed reply still reports what the endpoint counted.
  Harness t;
  t.server.SetFallback({200, MessagesReply({{"text", "x"}}, "max_tokens", 3, 1024)});
  ASSERT_FALSE(t.call());
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].PromptTokens, 3);
  EXPECT_EQ(t.events[0].CompletionTokens, 1024);
  EXPECT_EQ(t.events[0].FinishReason, "max_tokens");
  EXPECT_EQ(t.events[0].ErrorKind, "BAD_RESPONSE");
}

TEST(AnthropicClient, HugeTokenCountsSaturate) {
  Harness h;
  h.server.SetFallback(
      {200, MessagesReply({{"text", "a"}}, "end_turn", 10, 5, R"(,"cache_read_input_tokens":9223372036854775807)")});
  ASSERT_TRUE(h.call());
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].PromptTokens, INT64_MAX);
  EXPECT_EQ(h.events[0].TotalTokens, INT64_MAX);
}

TEST(AnthropicClient, KeyNeverLeavesThroughErrorsOrEvents) {
  const std::string echo = fmt::format("invalid key {} (x-api-key: {})", kKey, kKey);
  for (int status : {401, 500, 200}) {
    config::ModelConfig m;
    m.MaxRetries = 0;
    Harness h(m);
    h.server.SetFallback({status, status == 200 ? MessagesError("api_error", echo) : echo});
    auto r = h.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("[REDACTED]"), std::string::npos) << r.error().message();
    ASSERT_EQ(h.events.size(), 1u);
    ASSERT_TRUE(h.events[0].Err);
    EXPECT_EQ(h.events[0].Err->message().find(kKey), std::string::npos);
  }
}

TEST(AnthropicClient, KeyWithControlBytesIsNeverSent) {
  for (std::string key :
       {std::string(kKey) + "\r\nX-Injected: yes", std::string(kKey) + "\n", "\x1b" + std::string(kKey)}) {
    config::ModelConfig m;
    m.APIKeyEnv = "PL_ANTHROPIC_TEST_CTL_KEY";
    ::setenv("PL_ANTHROPIC_TEST_CTL_KEY", key.c_str(), 1);
    Harness h(m);
    h.server.SetGate(nullptr);
    h.server.SetFallback({200, MessagesReply("sent anyway")});
    auto r = h.call();
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, failure::ProviderErrorKind::Auth);
    EXPECT_EQ(pe.Detail, kKeyControlDetail);
    EXPECT_EQ(h.server.RequestCount(), 0u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos) << r.error().message();
    ASSERT_EQ(h.events.size(), 1u);
  }
  ::unsetenv("PL_ANTHROPIC_TEST_CTL_KEY");
}

TEST(AnthropicClient, KeyEchoedInASuccessfulReplyIsRedacted) {
  Harness h;
  // Split over two blocks: the joined text still never shows it.
  const std::string key(kKey);
  h.server.SetFallback(
      {200, MessagesReply({{"text", "{\"filter\":\"" + key.substr(0, 10)}, {"text", key.substr(10) + "\"}"}},
                          "end_turn " + key)});
  auto r = h.call();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, R"({"filter":"[REDACTED]"})");
  EXPECT_EQ(r->FinishReason, "end_turn [REDACTED]");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].FinishReason, "end_turn [REDACTED]");
}

TEST(AnthropicClient, SlowRepliesAreCut) {
  {
    config::ModelConfig m;
    m.MaxRetries = 0;
    Harness h(m);
    h.client->HTTP.Timeout = 150ms;
    h.server.SetFallback({200, MessagesReply("late"), {}, 3s});
    auto r = h.call("SYS", failure::Context::WithTimeout(20s));
    EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Timeout);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrExchangeTimeout));
    EXPECT_FALSE(r.error().Is(failure::ErrDeadlineExceeded));
  }
  {
    Harness h;
    h.server.SetFallback({200, MessagesReply("late"), {}, 3s});
    auto start = std::chrono::steady_clock::now();
    auto r = h.call("SYS", failure::Context::WithTimeout(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Timeout);
    EXPECT_EQ(h.server.RequestCount(), 1u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(failure::ErrDeadlineExceeded));
  }
}

TEST(AnthropicClient, TransportFailures) {
  KeyInEnv env;
  struct Case {
    std::string url;
    failure::ProviderErrorKind kind;
    size_t events;
    std::string detailPrefix;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1", failure::ProviderErrorKind::InvalidRequest, 1, "build request: "},
      {"http://127.0.0.1:1", failure::ProviderErrorKind::Transport, 3, "request failed: "},
  };
  for (const Case& c : cases) {
    config::ModelConfig m;
    m.BaseURL = c.url;
    m.Protocol = "anthropic";
    m.APIKeyEnv = kKeyVar;
    auto client = NewAnthropicProvider(m);
    std::vector<observe::Event> events;
    client->SetRetryHooks(nullptr, [](const failure::Context&, nanoseconds) { return true; });
    client->SetObserver([&](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
    auto r = client->Complete(failure::Context(), "s", "u");
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, c.kind) << c.url;
    EXPECT_EQ(pe.Status, 0) << c.url;
    EXPECT_TRUE(pe.Detail.starts_with(c.detailPrefix)) << c.url << ": " << pe.Detail;
    EXPECT_EQ(events.size(), c.events) << c.url;
  }
}

}  // namespace
}  // namespace palimbra::provider

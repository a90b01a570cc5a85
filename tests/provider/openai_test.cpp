#include "provider/openai.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/records.h"
#include "failure/identities.h"
#include "failure/provider_error.h"
#include "json/reader.h"
#include "outcome/classify.h"
#include "provider/presets.h"
#include "support/fake_model_server.h"

namespace palimbra::provider {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::FakeModelServer;
using testsupport::ScriptedReply;

constexpr std::string_view kKey = "sk-test-0123456789abcdef";

std::string chatBody(std::string_view content, std::string_view finish = "stop", int prompt = 10, int completion = 5,
                     int total = 15) {
  return fmt::format(
      R"({{"id":"x","choices":[{{"index":0,"message":{{"role":"assistant","content":"{}"}},"finish_reason":"{}"}}],)"
      R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      content, finish, prompt, completion, total);
}

// A client pointed at the fake, with a timer that only records its waits
// and events collected in order.
struct Harness {
  FakeModelServer server;
  std::shared_ptr<OpenAIProvider> client;
  std::vector<nanoseconds> waits;
  std::vector<observe::Event> events;

  explicit Harness(config::ModelConfig m = {}, bool identityJitter = true) {
    if (m.Provider.empty()) m.Provider = "acme";
    if (m.Model.empty()) m.Model = "m1";
    if (m.BaseURL.empty()) m.BaseURL = server.BaseURL() + "/v1/";
    client = NewOpenAIProvider(m);
    Jitter j;
    if (identityJitter) j = [](nanoseconds d) { return d; };
    client->SetRetryHooks(j, [this](const failure::Context&, nanoseconds d) {
      waits.push_back(d);
      return true;
    });
    client->SetObserver([this](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
  }
  failure::Result<ModelReply> call(const failure::Context& ctx = failure::Context()) {
    return client->Complete(ctx, "SYS", "USER");
  }
};

const failure::ProviderError& providerError(const failure::Result<ModelReply>& r) {
  static const failure::ProviderError none{};
  if (r) {
    ADD_FAILURE() << "call succeeded";
    return none;
  }
  const failure::ProviderError* pe = failure::asProviderError(r.error());
  if (pe == nullptr) {
    ADD_FAILURE() << "no ProviderError in: " << r.error().message();
    return none;
  }
  return *pe;
}

TEST(OpenAIClient, SendsTheChatRequest) {
  Harness h;
  h.server.Push({200, chatBody("{\\\"filters\\\":[]}")});
  auto r = h.call();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "{\"filters\":[]}");
  EXPECT_EQ(r->FinishReason, "stop");
  EXPECT_EQ(r->TokenUsage.PromptTokens, 10);
  EXPECT_EQ(r->TokenUsage.CompletionTokens, 5);

  auto reqs = h.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/v1/chat/completions");
  ASSERT_NE(reqs[0].Header("Content-Type"), nullptr);
  EXPECT_EQ(*reqs[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_EQ(reqs[0].Body,
            R"({"model":"m1","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"USER"}],)"
            R"("temperature":0})");
}

TEST(OpenAIClient, OptionalBodyKeysAndTheKey) {
  ::setenv("PL_PROVIDER_TEST_KEY", std::string(kKey).c_str(), 1);
  config::ModelConfig m;
  m.APIKeyEnv = "PL_PROVIDER_TEST_KEY";
  m.Temperature = 0.2;
  m.MaxTokens = 512;
  m.JSONMode = true;
  Harness h(m);
  h.server.Push({200, chatBody("ok")});
  ASSERT_TRUE(h.call());
  auto reqs = h.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_NE(reqs[0].Header("Authorization"), nullptr);
  EXPECT_EQ(*reqs[0].Header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(reqs[0].Body,
            R"({"model":"m1","messages":[{"role":"system","content":"SYS"},{"role":"user","content":"USER"}],)"
            R"("temperature":0.2,"max_tokens":512,"response_format":{"type":"json_object"}})");
  ::unsetenv("PL_PROVIDER_TEST_KEY");
}

TEST(OpenAIClient, StatusFailuresClassifyRetryAndHint) {
  const std::string authHint =
      ": check that the environment variable named by model.apiKeyEnv is exported in THIS process and holds a key "
      "valid for this endpoint";
  const std::string quotaHint =
      ": this account is out of credit or past a billing cap; waiting will not clear it \u2014 switch models or add "
      "a `models` fallback entry";
  const std::string notFoundHint =
      ": the endpoint does not serve this model id; check model.model for a typo or a retired model";
  struct Case {
    int status;
    std::string body;
    failure::ProviderErrorKind kind;
    size_t requests;  // 3 when retried to the end of the default budget
    std::string hint;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided"}})", failure::ProviderErrorKind::Auth, 1, authHint},
      {403, "Forbidden: model access denied", failure::ProviderErrorKind::Auth, 1, authHint},
      {403, "Billing account suspended", failure::ProviderErrorKind::Quota, 1, quotaHint},
      {429, "You exceeded your current quota", failure::ProviderErrorKind::Quota, 1, quotaHint},
      {429, "Rate limit reached, slow down", failure::ProviderErrorKind::RateLimit, 3, ""},
      {404, "The model `m1` does not exist", failure::ProviderErrorKind::ModelNotFound, 1, notFoundHint},
      {400, "bad request", failure::ProviderErrorKind::InvalidRequest, 1, ""},
      {502, "upstream down", failure::ProviderErrorKind::Unavailable, 3, ""},
  };
  for (const Case& c : cases) {
    Harness h;
    h.server.SetFallback({c.status, c.body});
    auto r = h.call();
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(pe.Status, c.status);
    EXPECT_EQ(h.server.RequestCount(), c.requests) << c.status << " " << c.body;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("provider acme (m1): {} [HTTP {}]: {}{}", failure::Word(c.kind), c.status, c.body, c.hint));
    ASSERT_EQ(h.events.size(), c.requests);
    for (size_t i = 0; i < h.events.size(); ++i) {
      EXPECT_EQ(h.events[i].Retry, static_cast<int64_t>(i));
      EXPECT_EQ(h.events[i].Outcome, observe::Outcome::TransportError);
      EXPECT_EQ(h.events[i].ErrorKind, failure::Word(c.kind));
      EXPECT_EQ(h.events[i].Provider, "acme");
    }
  }
}

TEST(OpenAIClient, RetryDelaysUseJitterAndRetryAfter) {
  {
    config::ModelConfig m;
    m.RetryBackoffMs = 100;
    Harness h(m, /*identityJitter=*/false);
    h.server.SetFallback({503, "busy"});
    EXPECT_FALSE(h.call());
    ASSERT_EQ(h.waits.size(), 2u);
    EXPECT_GE(h.waits[0], 50ms);
    EXPECT_LT(h.waits[0], 100ms);
    EXPECT_GE(h.waits[1], 100ms);
    EXPECT_LT(h.waits[1], 200ms);
  }
  {
    Harness h;
    h.server.Script({{503, "busy", {{"Retry-After", "3"}}}, {200, chatBody("fine")}});
    auto r = h.call();
    ASSERT_TRUE(r);
    EXPECT_EQ(h.waits, std::vector<nanoseconds>{3s});
  }
  {
    Harness h;
    auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 6s;
    std::string date = fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", at);
    h.server.Script({{429, "slow down", {{"Retry-After", date}}}, {200, chatBody("fine")}});
    ASSERT_TRUE(h.call());
    ASSERT_EQ(h.waits.size(), 1u);
    EXPECT_GT(h.waits[0], 3s) << date;
    EXPECT_LE(h.waits[0], 6s) << date;
  }
}

TEST(OpenAIClient, DeadlineShorterThanTheAskedDelay) {
  Harness h;
  h.server.SetFallback({503, "busy", {{"Retry-After", "5"}}});
  auto start = std::chrono::steady_clock::now();
  auto r = h.call(failure::Context::WithTimeout(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Unavailable);
  EXPECT_EQ(providerError(r).RetryAfter, 5s);
  EXPECT_EQ(h.server.RequestCount(), 1u);
  EXPECT_TRUE(h.waits.empty());
}

TEST(OpenAIClient, SlowRepliesAreCut) {
  // By the exchange's own limit: a retryable TIMEOUT, but the request's
  // deadline has not passed, so the front end does not answer TIMEOUT.
  {
    config::ModelConfig m;
    m.MaxRetries = 1;
    Harness h(m);
    h.client->HTTP.Timeout = 150ms;
    h.server.SetFallback({200, chatBody("late"), {}, 3s});
    auto r = h.call(failure::Context::WithTimeout(20s));
    EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Timeout);
    EXPECT_EQ(h.server.RequestCount(), 2u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrExchangeTimeout));
    EXPECT_FALSE(r.error().Is(failure::ErrDeadlineExceeded));
    EXPECT_TRUE(r.error().message().find("request failed: ") != std::string::npos) << r.error().message();
    failure::Error planner = failure::Wrap2("planner: model call failed: " + r.error().message(),
                                            failure::Error(failure::ErrModelTransport), r.error());
    EXPECT_EQ(outcome::Classify(&planner), outcome::Code::ModelTransport);
  }
  // By the request's deadline: the deadline stays in the chain.
  {
    Harness h;
    h.server.SetFallback({200, chatBody("late"), {}, 3s});
    auto start = std::chrono::steady_clock::now();
    auto r = h.call(failure::Context::WithTimeout(200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Timeout);
    EXPECT_EQ(h.server.RequestCount(), 1u);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(failure::ErrDeadlineExceeded));
    failure::Error planner = failure::Wrap2("planner: model call failed: " + r.error().message(),
                                            failure::Error(failure::ErrModelTransport), r.error());
    EXPECT_EQ(outcome::Classify(&planner), outcome::Code::Timeout);
  }
}

TEST(OpenAIClient, UnusableTwoHundredReplies) {
  struct Case {
    std::string name;
    std::string body;
    failure::ProviderErrorKind kind;
    std::string detail;  // exact, or a prefix when it ends with "*"
  };
  const Case cases[] = {
      {"truncated", chatBody("{\\\"filt", "length", 100, 20, 150), failure::ProviderErrorKind::BadResponse,
       "reply truncated by the token budget (finish_reason=length; prompt=100, completion=20, hidden reasoning=30, "
       "total=150): raise model.maxTokens in the config"},
      {"truncated, total below the sum", chatBody("x", "length", 100, 20, 110), failure::ProviderErrorKind::BadResponse,
       "reply truncated by the token budget (finish_reason=length; prompt=100, completion=20, hidden reasoning=-10, "
       "total=110): raise model.maxTokens in the config"},
      {"error with quota wording", R"({"error":{"message":"You have insufficient credits"}})",
       failure::ProviderErrorKind::Quota, "model error: You have insufficient credits"},
      {"error without quota wording", R"({"choices":[],"error":{"message":"overloaded"}})",
       failure::ProviderErrorKind::BadResponse, "model error: overloaded"},
      {"no choices", R"({"choices":[],"error":null})", failure::ProviderErrorKind::BadResponse,
       "response contained no choices"},
      {"null document", "null", failure::ProviderErrorKind::BadResponse, "response contained no choices"},
      {"not JSON", "<html>gateway</html>", failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"wrong member type", R"({"choices":"none"})", failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"deeply nested", std::string(100000, '['), failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"invalid UTF-8", "{\"choices\":[{\"message\":{\"content\":\"\xff\xfe\"}}]}",
       failure::ProviderErrorKind::BadResponse, "decode response: *"},
      {"fractional token count", R"({"choices":[],"usage":{"prompt_tokens":1.5}})",
       failure::ProviderErrorKind::BadResponse, "decode response: *"},
  };
  for (const Case& c : cases) {
    Harness h;
    h.server.SetFallback({200, c.body});
    auto r = h.call();
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, c.kind) << c.name;
    EXPECT_EQ(pe.Status, 200) << c.name;
    if (c.detail.ends_with("*")) {
      EXPECT_TRUE(pe.Detail.starts_with(c.detail.substr(0, c.detail.size() - 1))) << c.name << ": " << pe.Detail;
      EXPECT_GT(pe.Detail.size(), c.detail.size()) << c.name;
    } else {
      EXPECT_EQ(pe.Detail, c.detail) << c.name;
    }
    // None of these is cured by asking again, and no hint is attached.
    EXPECT_EQ(h.server.RequestCount(), 1u) << c.name;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), pe.Error()) << c.name;
  }
}

TEST(OpenAIClient, EventsCarryTokenCounts) {
  Harness h;
  h.server.Script({{500, "oops"},
                   {200, R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}],)"
                         R"("usage":{"prompt_tokens":100,"completion_tokens":20,"total_tokens":150}})"}});
  ASSERT_TRUE(h.call());
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].Kind, "model_call");
  EXPECT_EQ(h.events[0].Outcome, observe::Outcome::TransportError);
  EXPECT_EQ(h.events[0].ErrorKind, "UNAVAILABLE");
  ASSERT_TRUE(h.events[0].Err);
  const observe::Event& ok = h.events[1];
  EXPECT_EQ(ok.Outcome, observe::Outcome::OK);
  EXPECT_EQ(ok.Retry, 1);
  EXPECT_EQ(ok.Model, "m1");
  EXPECT_EQ(ok.PromptTokens, 100);
  EXPECT_EQ(ok.CompletionTokens, 20);
  EXPECT_EQ(ok.TotalTokens, 150);
  EXPECT_EQ(ok.HiddenTokens, 30);
  EXPECT_EQ(ok.FinishReason, "stop");
  EXPECT_FALSE(ok.Err);
  EXPECT_GT(ok.Latency.count(), 0);

  // Reasoning models report hidden tokens inside the completion count.
  Harness r;
  r.server.Push({200, R"({"choices":[{"message":{"content":"a"},"finish_reason":"stop"}],"usage":{)"
                      R"("prompt_tokens":100,"completion_tokens":80,"total_tokens":180,)"
                      R"("completion_tokens_details":{"reasoning_tokens":64}}})"});
  auto reply = r.call();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->TokenUsage.HiddenTokens, 64);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].HiddenTokens, 64);
}

TEST(OpenAIClient, NoEndpointFailsEveryAttemptPlainly) {
  config::ModelConfig m;
  m.Provider = "acme";
  auto client = NewOpenAIProvider(m);
  std::vector<observe::Event> events;
  client->SetObserver([&](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
  auto r = client->Complete(failure::Context(), "s", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), noEndpointError("acme").message());
  EXPECT_EQ(failure::asProviderError(r.error()), nullptr);
  ASSERT_EQ(events.size(), 1u);  // plain errors are never retried
  EXPECT_EQ(events[0].Outcome, observe::Outcome::TransportError);
  EXPECT_EQ(events[0].ErrorKind, "");
}

TEST(OpenAIClient, RefusedParametersAreDroppedOnce) {
  config::ModelConfig m;
  m.MaxTokens = 256;
  Harness h(m);
  h.server.Script({
      {400, R"({"error":{"message":"Unsupported value: 'temperature' does not support 0 with this model.",)"
            R"("type":"invalid_request_error","param":"temperature","code":"unsupported_value"}})"},
      {400, R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model.",)"
            R"("type":"invalid_request_error","param":"max_tokens","code":"unsupported_parameter"}})"},
      {200, chatBody("fine")},
      {200, chatBody("again")},
  });
  auto r = h.call();
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = h.server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::string msgs = R"("messages":[{"role":"system","content":"SYS"},{"role":"user","content":"USER"}])";
  EXPECT_EQ(reqs[0].Body, R"({"model":"m1",)" + msgs + R"(,"temperature":0,"max_tokens":256})");
  EXPECT_EQ(reqs[1].Body, R"({"model":"m1",)" + msgs + R"(,"max_tokens":256})");
  EXPECT_EQ(reqs[2].Body, R"({"model":"m1",)" + msgs + R"(,"max_completion_tokens":256})");
  // The same attempt, each exchange visible in its own event.
  ASSERT_EQ(h.events.size(), 3u);
  for (const auto& e : h.events) EXPECT_EQ(e.Retry, 0);
  EXPECT_EQ(h.events[0].ErrorKind, "INVALID_REQUEST");
  EXPECT_EQ(h.events[2].Outcome, observe::Outcome::OK);
  // Later calls of the same client remember what the model refused.
  ASSERT_TRUE(h.call());
  EXPECT_EQ(h.server.Requests().back().Body, R"({"model":"m1",)" + msgs + R"(,"max_completion_tokens":256})");
}

TEST(OpenAIClient, RefusalOfAParameterNotSentIsFinal) {
  Harness h;  // maxTokens 0: max_tokens is never sent
  h.server.SetFallback({400, R"({"error":{"message":"Unsupported parameter","param":"max_tokens",)"
                             R"("code":"unsupported_parameter"}})"});
  auto r = h.call();
  EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(h.server.RequestCount(), 1u);
  Harness other;
  other.server.SetFallback({400, R"({"error":{"message":"bad value","param":"temperature","code":"invalid"}})"});
  EXPECT_EQ(providerError(other.call()).Kind, failure::ProviderErrorKind::InvalidRequest);
  EXPECT_EQ(other.server.RequestCount(), 1u);
}

TEST(OpenAIClient, KeyNeverLeavesThroughErrorsOrEvents) {
  ::setenv("PL_PROVIDER_TEST_KEY", std::string(kKey).c_str(), 1);
  const std::string echo = fmt::format("invalid key: Bearer {} (key {})", kKey, kKey);
  struct Case {
    int status;
    std::string body;
    bool echoed;  // the detail quotes the body
  };
  const Case cases[] = {
      {401, echo, true},
      {500, echo, true},
      {200, fmt::format(R"({{"error":{{"message":"{}"}}}})", echo), true},
      {200, fmt::format(R"({{"choices":"{}"}})", echo), false},
  };
  for (const Case& c : cases) {
    config::ModelConfig m;
    m.APIKeyEnv = "PL_PROVIDER_TEST_KEY";
    m.MaxRetries = 0;
    Harness h(m);
    h.server.SetFallback({c.status, c.body});
    auto r = h.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos) << r.error().message();
    if (c.echoed) {
      EXPECT_NE(r.error().message().find("[REDACTED]"), std::string::npos) << r.error().message();
    }
    ASSERT_EQ(h.events.size(), 1u);
    ASSERT_TRUE(h.events[0].Err);
    EXPECT_EQ(h.events[0].Err->message().find(kKey), std::string::npos);
  }
  ::unsetenv("PL_PROVIDER_TEST_KEY");
}

TEST(OpenAIClient, KeyWithControlBytesIsNeverSent) {
  for (std::string key : {std::string(kKey) + "\r\nX-Injected: yes", std::string(kKey) + "\n",
                          "sk-\x01" + std::string(kKey), std::string(kKey) + "\x7f", "\t" + std::string(kKey)}) {
    ::setenv("PL_PROVIDER_TEST_KEY", key.c_str(), 1);
    config::ModelConfig m;
    m.APIKeyEnv = "PL_PROVIDER_TEST_KEY";
    Harness h(m);
    h.server.SetFallback({200, chatBody("sent anyway")});
    auto r = h.call();
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, failure::ProviderErrorKind::Auth);
    EXPECT_EQ(pe.Detail, kKeyControlDetail);
    EXPECT_EQ(h.server.RequestCount(), 0u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(kKey), std::string::npos) << r.error().message();
    ASSERT_EQ(h.events.size(), 1u);  // AUTH is not retried
    EXPECT_EQ(h.events[0].ErrorKind, failure::Word(failure::ProviderErrorKind::Auth));
  }
  ::unsetenv("PL_PROVIDER_TEST_KEY");
  // Below the clients, the exchange itself refuses a header that would split.
  FakeModelServer server;
  HTTPClient http;
  HTTPRequest req{server.BaseURL() + "/x", {{"Authorization", "Bearer k\r\nX-Injected: yes"}}, "{}"};
  auto sent = http.Post(failure::Context(), req);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Stage, HTTPStage::Build);
  EXPECT_EQ(sent.error().Err.message(), "request header \"Authorization\" holds a control character");
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(OpenAIClient, KeyEchoedInASuccessfulReplyIsRedacted) {
  ::setenv("PL_PROVIDER_TEST_KEY", std::string(kKey).c_str(), 1);
  config::ModelConfig m;
  m.APIKeyEnv = "PL_PROVIDER_TEST_KEY";
  Harness h(m);
  const std::string content = fmt::format(R"({{\"filter\":{{\"field\":\"{}\"}}}})", kKey);
  h.server.Push({200, chatBody(content, fmt::format("stop {}", kKey))});
  auto r = h.call();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, R"({"filter":{"field":"[REDACTED]"}})");
  EXPECT_EQ(r->FinishReason, "stop [REDACTED]");
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].FinishReason, "stop [REDACTED]");
  // Spelt with an escape, the key would come back out of the tree the
  // planner reads: such a reply is not used at all.
  const std::string escaped = "\\\\u0073" + std::string(kKey.substr(1));
  h.server.Push({200, chatBody(fmt::format(R"({{\"filter\":{{\"field\":\"{}\"}}}})", escaped))});
  auto e = h.call();
  const failure::ProviderError& pe = providerError(e);
  EXPECT_EQ(pe.Kind, failure::ProviderErrorKind::BadResponse);
  EXPECT_EQ(pe.Detail, kEchoedKeyDetail);
  ::unsetenv("PL_PROVIDER_TEST_KEY");
}

TEST(OpenAIClient, TransportFailures) {
  struct Case {
    std::string name;
    std::string url;
    failure::ProviderErrorKind kind;
    size_t events;
    std::string detailPrefix;
  };
  const Case cases[] = {
      {"unsupported scheme", "ftp://127.0.0.1/v1", failure::ProviderErrorKind::InvalidRequest, 1,
       "build request: unsupported protocol scheme \"ftp\""},
      {"no scheme", "127.0.0.1/v1", failure::ProviderErrorKind::InvalidRequest, 1, "build request: parse "},
      {"connection refused", "http://127.0.0.1:1/v1", failure::ProviderErrorKind::Transport, 3,
       "request failed: Post "},
      {"credentials in the URL", "http://user:hunter2-password@127.0.0.1:1/v1", failure::ProviderErrorKind::Transport,
       3, "request failed: Post \"http://127.0.0.1:1/v1/chat/completions\": "},
      // A key in the query string is shown nowhere; the URL stops before it.
      {"key in the query string", "http://127.0.0.1:1/v1?key=hunter2-query-key", failure::ProviderErrorKind::Transport,
       3, "request failed: Post \"http://127.0.0.1:1/v1\": "},
      {"key in the query string of a bad URL", "127.0.0.1/v1?key=hunter2-query-key",
       failure::ProviderErrorKind::InvalidRequest, 1, "build request: parse \"127.0.0.1/v1\": "},
  };
  for (const Case& c : cases) {
    config::ModelConfig m;
    m.Provider = "acme";
    m.BaseURL = c.url;
    auto client = NewOpenAIProvider(m);
    std::vector<observe::Event> events;
    client->SetRetryHooks(nullptr, [](const failure::Context&, nanoseconds) { return true; });
    client->SetObserver([&](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
    auto r = client->Complete(failure::Context(), "s", "u");
    const failure::ProviderError& pe = providerError(r);
    EXPECT_EQ(pe.Kind, c.kind) << c.name;
    EXPECT_EQ(pe.Status, 0) << c.name;
    EXPECT_TRUE(pe.Detail.starts_with(c.detailPrefix)) << c.name << ": " << pe.Detail;
    EXPECT_EQ(events.size(), c.events) << c.name;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
    for (const observe::Event& e : events) {
      ASSERT_TRUE(e.Err);
      EXPECT_EQ(e.Err->message().find("hunter2"), std::string::npos) << e.Err->message();
    }
  }
}

TEST(OpenAIClient, CancellationEndsTheExchange) {
  Harness h;
  h.server.SetFallback({200, chatBody("late"), {}, 5s});
  auto ctx = failure::Context::WithTimeout(30s).WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = h.call(ctx);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(providerError(r).Kind, failure::ProviderErrorKind::Transport);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(failure::ErrCanceled));
  EXPECT_FALSE(r.error().Is(failure::ErrDeadlineExceeded));
  EXPECT_EQ(h.server.RequestCount(), 1u);
}

TEST(OpenAIClient, HostileErrorBodiesStayReadable) {
  Harness h;
  std::string body = "\xff\xfe" + std::string(1000, '{');
  h.server.SetFallback({500, body});
  auto r = h.call();
  const failure::ProviderError& pe = providerError(r);
  EXPECT_EQ(pe.Kind, failure::ProviderErrorKind::Unavailable);
  EXPECT_EQ(pe.Detail, snippet(body));
}

TEST(OpenAIClient, OversizedReplyIsRefused) {
  Harness h;
  h.client->HTTP.MaxBody = 4096;
  h.server.SetFallback({200, std::string(64 * 1024, ' ') + chatBody("x")});
  auto r = h.call();
  const failure::ProviderError& pe = providerError(r);
  EXPECT_EQ(pe.Kind, failure::ProviderErrorKind::BadResponse);
  EXPECT_EQ(pe.Status, 200);
  EXPECT_EQ(pe.Detail, "read response: reply body exceeds the limit of 4096 bytes and was abandoned");
  EXPECT_EQ(h.server.RequestCount(), 1u);
}

}  // namespace
}  // namespace palimbra::provider

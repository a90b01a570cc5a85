#include "provider/fallback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/records.h"
#include "failure/identities.h"
#include "failure/provider_error.h"
#include "outcome/classify.h"
#include "provider/anthropic.h"
#include "provider/openai.h"
#include "provider/presets.h"
#include "support/fake_model_server.h"
#include "support/model_dialects.h"

namespace palimbra::provider {
namespace {

using namespace std::chrono_literals;
using testsupport::ChatDialect;
using testsupport::ChatReply;
using testsupport::FakeModelServer;
using testsupport::MessagesDialect;
using testsupport::MessagesError;
using testsupport::MessagesReply;
using testsupport::ScriptedReply;

constexpr char kChatKeyVar[] = "PL_FALLBACK_CHAT_KEY";
constexpr char kMessagesKeyVar[] = "PL_FALLBACK_MESSAGES_KEY";
constexpr std::string_view kChatKey = "sk-chat-0123456789abcdef";
constexpr std::string_view kMessagesKey = "sk-ant-messages-0123456789";

struct Keys {
  Keys() {
    ::setenv(kChatKeyVar, std::string(kChatKey).c_str(), 1);
    ::setenv(kMessagesKeyVar, std::string(kMessagesKey).c_str(), 1);
  }
  ~Keys() {
    ::unsetenv(kChatKeyVar);
    ::unsetenv(kMessagesKeyVar);
  }
};

config::ModelConfig block(std::string provider, std::string model, std::string baseURL = "",
                          std::string protocol = "") {
  config::ModelConfig m;
  m.Provider = std::move(provider);
  m.Model = std::move(model);
  m.BaseURL = std::move(baseURL);
  m.Protocol = std::move(protocol);
  m.RetryBackoffMs = 1;
  return m;
}

// A chat-completions endpoint and a messages endpoint, each checking its
// own dialect and key, and the blocks that reach them.
struct TwoDialects {
  Keys keys;
  FakeModelServer chat;
  FakeModelServer messages;
  config::ModelConfig chatBlock;
  config::ModelConfig messagesBlock;
  std::vector<observe::Event> events;

  TwoDialects() {
    chat.SetGate(ChatDialect(std::string(kChatKey)));
    messages.SetGate(MessagesDialect(std::string(kMessagesKey)));
    chatBlock = block("openai", "gpt-x", chat.BaseURL() + "/v1");
    chatBlock.APIKeyEnv = kChatKeyVar;
    messagesBlock = block("anthropic", "claude-y", messages.BaseURL());
    messagesBlock.APIKeyEnv = kMessagesKeyVar;
  }
  std::shared_ptr<ModelProvider> chain(const config::ModelConfig& first, const config::ModelConfig& second) {
    config::Config cfg;
    cfg.Model = first;
    cfg.Models = {second};
    auto p = ProvidersFrom(cfg);
    p->AsObserverSetter()->SetObserver(
        [this](const failure::Context&, observe::Event e) { events.push_back(std::move(e)); });
    return p;
  }
};

TEST(ProvidersFrom, ShapesOfTheChain) {
  Keys keys;
  config::ModelConfig keyOnly;
  keyOnly.APIKeyEnv = kChatKeyVar;
  config::ModelConfig tuningOnly;
  tuningOnly.Protocol = "anthropic";
  tuningOnly.MaxRetries = 5;
  const config::ModelConfig openai = block("openai", "gpt-x");
  const config::ModelConfig anthropic = block("anthropic", "");

  struct Case {
    std::string name;
    config::ModelConfig model;
    std::vector<config::ModelConfig> models;
    size_t chainSize;  // 0: a single client, not a chain
  };
  const Case cases[] = {
      {"primary and a fallback", openai, {anthropic}, 2},
      {"only a fallback", {}, {anthropic}, 0},
      {"only the primary, fallbacks naming no endpoint", openai, {keyOnly, tuningOnly}, 0},
      {"the same block twice", openai, {openai}, 2},
      {"three", openai, {anthropic, keyOnly, block("", "", "http://127.0.0.1:9/v1")}, 3},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.Model = c.model;
    cfg.Models = c.models;
    auto p = ProvidersFrom(cfg);
    ASSERT_NE(p, nullptr) << c.name;
    auto chain = std::dynamic_pointer_cast<FallbackProvider>(p);
    if (c.chainSize == 0) {
      EXPECT_EQ(chain, nullptr) << c.name;
      EXPECT_NE(p->AsObserverSetter(), nullptr) << c.name;
    } else {
      ASSERT_NE(chain, nullptr) << c.name;
      EXPECT_EQ(chain->Size(), c.chainSize) << c.name;
    }
  }

  // Only the fallback names an endpoint: its own client, in its dialect.
  config::Config onlyFallback;
  onlyFallback.Models = {anthropic};
  EXPECT_NE(std::dynamic_pointer_cast<AnthropicProvider>(ProvidersFrom(onlyFallback)), nullptr);
}

TEST(ProvidersFrom, NoEndpointAnywhere) {
  Keys keys;
  config::Config cfg;
  cfg.Model.APIKeyEnv = kChatKeyVar;
  auto p = std::dynamic_pointer_cast<OpenAIProvider>(ProvidersFrom(cfg));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->BaseURL, "");
  auto r = p->Complete(failure::Context(), "s", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), noEndpointError("").message());
}

TEST(FallbackChain, FirstFailsWithAnyKindThenTheSecondAnswers) {
  struct Case {
    std::string name;
    ScriptedReply first;  // the chat endpoint's only reply
    failure::ProviderErrorKind kind;
  };
  const Case cases[] = {
      {"refused key", {401, R"({"error":{"message":"Incorrect API key provided"}})"}, failure::ProviderErrorKind::Auth},
      {"out of credit", {402, "payment required"}, failure::ProviderErrorKind::Quota},
      {"rate limited", {429, "slow down"}, failure::ProviderErrorKind::RateLimit},
      {"unknown model", {404, "no such model"}, failure::ProviderErrorKind::ModelNotFound},
      {"gateway timeout", {408, "timeout"}, failure::ProviderErrorKind::Timeout},
      {"service down", {503, "busy"}, failure::ProviderErrorKind::Unavailable},
      {"rejected request", {422, "bad"}, failure::ProviderErrorKind::InvalidRequest},
      {"unusable reply", {200, "not json"}, failure::ProviderErrorKind::BadResponse},
      {"truncated reply", {200, ChatReply("{", "length")}, failure::ProviderErrorKind::BadResponse},
  };
  for (const Case& c : cases) {
    TwoDialects d;
    d.chatBlock.MaxRetries = 0;
    d.chat.SetFallback(c.first);
    d.messages.Push({200, MessagesReply("{\"filters\":[]}")});
    auto r = d.chain(d.chatBlock, d.messagesBlock)->Complete(failure::Context(), "SYS", "USER");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Text, "{\"filters\":[]}") << c.name;
    EXPECT_EQ(r->Endpoint, "anthropic/claude-y") << c.name;
    EXPECT_EQ(d.chat.RequestCount(), 1u) << c.name;
    EXPECT_EQ(d.messages.RequestCount(), 1u) << c.name;
    ASSERT_EQ(d.events.size(), 2u) << c.name;
    EXPECT_EQ(d.events[0].Provider, "openai") << c.name;
    EXPECT_EQ(d.events[0].ErrorKind, failure::Word(c.kind)) << c.name;
    EXPECT_EQ(d.events[1].Provider, "anthropic") << c.name;
    EXPECT_EQ(d.events[1].Outcome, observe::Outcome::OK) << c.name;
  }
}

TEST(FallbackChain, FailuresBeforeAnyExchangeAlsoFallBack) {
  // The messages client without a key sends nothing; an unreachable chat
  // endpoint and one with no URL at all fail in the client too.
  TwoDialects d;
  d.messagesBlock.APIKeyEnv = "PL_FALLBACK_UNSET_KEY";
  d.chat.Push({200, ChatReply("from chat")});
  auto r = d.chain(d.messagesBlock, d.chatBlock)->Complete(failure::Context(), "SYS", "USER");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "from chat");
  EXPECT_EQ(r->Endpoint, "openai/gpt-x");
  EXPECT_EQ(d.messages.RequestCount(), 0u);

  for (const config::ModelConfig& first : {block("acme", "m"), block("", "m", "http://127.0.0.1:1/v1")}) {
    TwoDialects e;
    config::ModelConfig f = first;
    f.MaxRetries = 0;
    e.messages.Push({200, MessagesReply("from messages")});
    auto r2 = e.chain(f, e.messagesBlock)->Complete(failure::Context(), "SYS", "USER");
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_EQ(r2->Endpoint, "anthropic/claude-y");
  }
}

TEST(FallbackChain, AllFailingGiveOnePlainMessage) {
  TwoDialects d;
  d.chatBlock.MaxRetries = 0;
  d.messagesBlock.MaxRetries = 0;
  d.chat.SetFallback({404, "no such model"});
  d.messages.SetFallback({200, MessagesReply({{"text", "x"}}, "refusal")});
  auto r = d.chain(d.chatBlock, d.messagesBlock)->Complete(failure::Context(), "SYS", "USER");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "all 2 model(s) failed: openai/gpt-x: provider openai (gpt-x): MODEL_NOT_FOUND [HTTP 404]: no such model: "
            "the endpoint does not serve this model id; check model.model for a typo or a retired model; "
            "anthropic/claude-y: provider anthropic (claude-y): BAD_RESPONSE [HTTP 200]: request was refused by the "
            "model's safety classifier");
  // Plain text: neither entry's error is reachable, so nothing upstream
  // retries the chain or reads one entry's kind as the whole answer.
  EXPECT_EQ(failure::asProviderError(r.error()), nullptr);
  EXPECT_TRUE(r.error().causes().empty());
}

TEST(FallbackChain, CredentialsInAURLStayOutOfTheMessage) {
  TwoDialects d;
  config::ModelConfig first = block("", "", "http://user:hunter2-password@127.0.0.1:1/v1");
  first.MaxRetries = 0;
  d.messagesBlock.MaxRetries = 0;
  d.messages.SetFallback({503, "busy"});
  auto r = d.chain(first, d.messagesBlock)->Complete(failure::Context(), "SYS", "USER");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("all 2 model(s) failed: http://127.0.0.1:1/v1: provider: TRANSPORT: "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
}

TEST(FallbackChain, DeadlineEndsTheChain) {
  // Mid-way: the first entry runs the deadline out; the second is never tried.
  {
    TwoDialects d;
    d.chat.SetFallback({200, ChatReply("late"), {}, 3s});
    d.messages.SetFallback({200, MessagesReply("never")});
    auto start = std::chrono::steady_clock::now();
    auto r = d.chain(d.chatBlock, d.messagesBlock)->Complete(failure::Context::WithTimeout(200ms), "SYS", "USER");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("all 2 model(s) failed: openai/gpt-x: provider openai (gpt-x): "
                                        "TIMEOUT: request failed: "))
        << r.error().message();
    EXPECT_EQ(r.error().message().find("anthropic/claude-y"), std::string::npos);
    // The combined message wraps none of the entries' errors, but a deadline
    // that ran out is still a time-out for the caller.
    EXPECT_TRUE(r.error().Is(failure::ErrDeadlineExceeded));
    EXPECT_EQ(outcome::Classify(&r.error()), outcome::Code::Timeout);
    EXPECT_EQ(d.chat.RequestCount(), 1u);
    EXPECT_EQ(d.messages.RequestCount(), 0u);
  }
  // Before the first entry: nothing is tried and the list is empty.
  {
    TwoDialects d;
    auto ctx = failure::Context().WithCancel();
    ctx.Cancel();
    auto r = d.chain(d.chatBlock, d.messagesBlock)->Complete(ctx, "SYS", "USER");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "all 2 model(s) failed: ");
    EXPECT_FALSE(r.error().Is(failure::ErrDeadlineExceeded));  // cancelled, not out of time
    EXPECT_EQ(d.chat.RequestCount() + d.messages.RequestCount(), 0u);
    EXPECT_TRUE(d.events.empty());
  }
}

TEST(FallbackChain, RetriesStayInsideEachEntry) {
  TwoDialects d;
  d.chatBlock.MaxRetries = 2;
  d.messagesBlock.MaxRetries = 1;
  d.chat.SetFallback({503, "busy"});
  d.messages.SetFallback({529, MessagesError("overloaded_error", "Overloaded")});
  auto chain = d.chain(d.chatBlock, d.messagesBlock);
  auto r = chain->Complete(failure::Context(), "SYS", "USER");
  ASSERT_FALSE(r);
  EXPECT_EQ(d.chat.RequestCount(), 3u);
  EXPECT_EQ(d.messages.RequestCount(), 2u);
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& e : d.events) seen.emplace_back(e.Provider, e.Retry);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{
                      {"openai", 0}, {"openai", 1}, {"openai", 2}, {"anthropic", 0}, {"anthropic", 1}}));

  // A later call starts again from the first entry; the answer names who gave it.
  d.chat.Push({200, ChatReply("back")});
  auto again = chain->Complete(failure::Context(), "SYS", "USER");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Endpoint, "openai/gpt-x");
}

TEST(FallbackChain, EmptyChainAndObserverlessEntries) {
  FallbackProvider empty({});
  EXPECT_EQ(empty.Size(), 0u);
  auto r = empty.Complete(failure::Context(), "s", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provider: fallback chain is empty");

  // An entry that reports no events is skipped by SetObserver and still used.
  struct Quiet : ModelProvider {
    failure::Result<ModelReply> Complete(const failure::Context&, std::string_view, std::string_view) override {
      return ModelReply{"quiet answer", "", {}, ""};
    }
  };
  FallbackProvider chain({{"quiet", std::make_shared<Quiet>()}});
  int calls = 0;
  chain.SetObserver([&](const failure::Context&, observe::Event) { ++calls; });
  auto q = chain.Complete(failure::Context(), "s", "u");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Text, "quiet answer");
  EXPECT_EQ(q->Endpoint, "quiet");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace palimbra::provider

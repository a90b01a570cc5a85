#include "provider/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "failure/provider_error.h"
#include "observe/event.h"
#include "text/time.h"

namespace palimbra::provider {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyStatus, MapsStatusAndWording) {
  struct Case {
    int status;
    std::string body;
    failure::ProviderErrorKind kind;
  };
  const Case cases[] = {
      {401, "", failure::ProviderErrorKind::Auth},
      {402, "", failure::ProviderErrorKind::Quota},
      {403, "Your BILLING details are incomplete", failure::ProviderErrorKind::Quota},
      {403, "access to this model is forbidden", failure::ProviderErrorKind::Auth},
      {404, "no such model", failure::ProviderErrorKind::ModelNotFound},
      {408, "", failure::ProviderErrorKind::Timeout},
      {429, "You exceeded your current quota, please check your plan", failure::ProviderErrorKind::Quota},
      {429, "Rate limit reached for requests", failure::ProviderErrorKind::RateLimit},
      {418, "", failure::ProviderErrorKind::InvalidRequest},
      {400, "bad", failure::ProviderErrorKind::InvalidRequest},
      {500, "", failure::ProviderErrorKind::Unavailable},
      {503, "", failure::ProviderErrorKind::Unavailable},
      {302, "", failure::ProviderErrorKind::BadResponse},
      {101, "", failure::ProviderErrorKind::BadResponse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyStatus(c.status, c.body), c.kind) << c.status << " " << c.body;
  }
}

TEST(LooksLikeQuota, MatchesEachPhraseInAnyCase) {
  for (std::string_view s :
       {"QUOTA", "Insufficient funds", "no Credit", "billing", "PAYMENT required", "You Exceeded Your Current limit",
        "out of funds", "Free Tier used up", "plan limit hit", "Überschritten: QUOTA"}) {
    EXPECT_TRUE(looksLikeQuota(s)) << s;
  }
  for (std::string_view s : {"", "rate limit reached", "too many requests", "exceeded", "plan"}) {
    EXPECT_FALSE(looksLikeQuota(s)) << s;
  }
}

TEST(RedactSecret, ReplacesKeysLongerThanSevenBytes) {
  EXPECT_EQ(redactSecret("Authorization: Bearer abcdefgh and abcdefgh again", "abcdefgh"),
            "Authorization: Bearer [REDACTED] and [REDACTED] again");
  EXPECT_EQ(redactSecret("key abcdefg here", "abcdefg"), "key abcdefg here");
  EXPECT_EQ(redactSecret("", "abcdefgh"), "");
  EXPECT_EQ(redactSecret("nothing here", ""), "nothing here");
}

TEST(ParseRetryAfter, SecondsAndDates) {
  auto now = std::chrono::sys_seconds(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) + 10h;
  auto at = [&](std::string_view v) { return parseRetryAfter(Headers{{"retry-after", std::string(v)}}, now); };
  EXPECT_EQ(at("7"), 7s);
  EXPECT_EQ(at(" 7 "), 7s);
  EXPECT_EQ(at("+3"), 3s);
  EXPECT_EQ(at("120"), 20s);
  EXPECT_EQ(at("99999999999999999999999"), 20s);
  EXPECT_EQ(at("0"), 0s);
  EXPECT_EQ(at("-3"), 0s);
  EXPECT_EQ(at("-99999999999999999999999"), 0s);
  EXPECT_EQ(at("soon"), 0s);
  EXPECT_EQ(at("1.5"), 0s);
  EXPECT_EQ(at(""), 0s);
  EXPECT_EQ(at("Tue, 15 Dec 2026 10:00:05 GMT"), 5s);
  EXPECT_EQ(at("Tuesday, 15-Dec-26 10:00:09 GMT"), 9s);
  EXPECT_EQ(at("Tue Dec 15 10:00:11 2026"), 11s);
  EXPECT_EQ(at("Tue, 15 Dec 2026 11:00:00 GMT"), 20s);
  EXPECT_EQ(at("Tue, 15 Dec 2026 09:59:00 GMT"), 0s);
  EXPECT_EQ(parseRetryAfter(Headers{}, now), 0s);
}

TEST(Snippet, CutsAtThreeHundredBytes) {
  EXPECT_EQ(snippet(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(snippet(std::string(301, 'a')), std::string(300, 'a') + "\u2026");
}

TEST(ProviderErrorText, PartsInOrder) {
  failure::ProviderError bare;
  bare.Kind = failure::ProviderErrorKind::Timeout;
  EXPECT_EQ(bare.Error(), "provider: TIMEOUT");
  failure::ProviderError full{failure::ProviderErrorKind::Auth, 401, "openai", "gpt-x", "bad key", std::nullopt, 0ns};
  EXPECT_EQ(full.Error(), "provider openai (gpt-x): AUTH [HTTP 401]: bad key");
}

TEST(ErrModelUnreachable, HintsKeepTheProviderErrorReachable) {
  struct Case {
    failure::ProviderErrorKind kind;
    std::string_view hint;  // empty: no hint
  };
  const Case cases[] = {
      {failure::ProviderErrorKind::Auth,
       ": check that the environment variable named by model.apiKeyEnv is exported in THIS process and holds a key "
       "valid for this endpoint"},
      {failure::ProviderErrorKind::Quota,
       ": this account is out of credit or past a billing cap; waiting will not clear it \u2014 switch models or "
       "add a `models` fallback entry"},
      {failure::ProviderErrorKind::ModelNotFound,
       ": the endpoint does not serve this model id; check model.model for a typo or a retired model"},
      {failure::ProviderErrorKind::Unavailable, ""},
  };
  for (const Case& c : cases) {
    failure::ProviderError pe{c.kind, 404, "p", "m", "body", std::nullopt, 0ns};
    failure::Error e = errModelUnreachable(pe);
    EXPECT_EQ(e.message(), pe.Error() + std::string(c.hint));
    const failure::ProviderError* found = failure::asProviderError(e);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Status, 404);
    EXPECT_EQ(found->Kind, c.kind);
  }
}

TEST(ClassifyTransport, ContextStateFirstThenCause) {
  failure::Error plain("connection refused");
  failure::Error deadline = failure::Wrap("Post: context deadline exceeded", failure::Context::DeadlineError());
  failure::Error exchange = failure::Error("too slow").WithIdentity(ErrExchangeTimeout);

  failure::Context live;
  EXPECT_EQ(classifyTransport(live, plain), failure::ProviderErrorKind::Transport);
  EXPECT_EQ(classifyTransport(live, deadline), failure::ProviderErrorKind::Timeout);
  EXPECT_EQ(classifyTransport(live, exchange), failure::ProviderErrorKind::Timeout);

  failure::Context expired = failure::Context::WithTimeout(-1ms);
  EXPECT_EQ(classifyTransport(expired, plain), failure::ProviderErrorKind::Timeout);

  failure::Context canceled = failure::Context::WithTimeout(-1ms).WithCancel();
  canceled.Cancel();
  EXPECT_EQ(classifyTransport(canceled, deadline), failure::ProviderErrorKind::Transport);
}

TEST(Failer, RedactsKeyAndURLPassword) {
  Failer f{"openai", "gpt", "sk-secret-key-123", "user:hunter2hunter2"};
  failure::ProviderError pe =
      f.fail(failure::ProviderErrorKind::Auth, 401, "got Bearer sk-secret-key-123 with hunter2hunter2 for user");
  EXPECT_EQ(pe.Detail, "got Bearer [REDACTED] with [REDACTED] for user");
  EXPECT_EQ(pe.Provider, "openai");
  EXPECT_EQ(pe.Model, "gpt");
}

TEST(Failer, ExcerptRedactsBeforeItCuts) {
  const std::string key = "sk-proj-ZQXSECRETabc123";
  Failer f{"openai", "gpt", key, "user:hunter2hunter2"};
  struct Row {
    std::string name;
    std::string body;
    std::string want;
  };
  const std::string pad(290, 'x');
  const std::vector<Row> rows = {
      // The key crosses byte 300: before, its first ten bytes stayed visible.
      {"key across the cut", pad + key + " tail", pad + "[REDACTED]" + "\u2026"},
      // Redacted first, the marker itself is what the cut shortens.
      {"key wholly inside", "bad key " + key, "bad key [REDACTED]"},
      // The endpoint echoed the key cut short: what survives at the edge goes.
      {"fragment at the end of the body", "bad key sk-proj-ZQXSEC", "bad key [REDACTED]"},
      {"fragment at the cut", std::string(296, 'y') + key.substr(0, 6) + "zz",
       std::string(296, 'y') + "[REDACTED]" + "\u2026"},
      {"password fragment at the end", "auth hunter2hun", "auth [REDACTED]"},
      // Three bytes are too common to be read as the key's beginning.
      {"short fragment kept", "ends in sk-", "ends in sk-"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(f.excerpt(r.body), r.want) << r.name;
    EXPECT_EQ(f.excerpt(r.body).find("ZQX"), std::string::npos) << r.name;
  }
  HTTPResponse resp{401, {}, pad + key + " tail"};
  failure::Error err = statusFailure(f, resp);
  EXPECT_EQ(err.message().find("ZQX"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find("sk-p"), std::string::npos) << err.message();
}

// Redaction shortens the text before the cut; the kind must not depend on
// how long the key is, or the same 429 would be retried for one key and not
// for another.
TEST(Failer, KindIsReadFromTheBodyAsSent) {
  const std::string key = "sk-proj-ZQXSECRETabcdefghijklmnop123";
  Failer f{"openai", "gpt", key, ""};
  const std::string body = key + std::string(280, 'x') + " quota";
  ASSERT_GT(body.find("quota"), 300u);
  failure::Error err = statusFailure(f, HTTPResponse{429, {}, body});
  const failure::ProviderError* pe = failure::asProviderError(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Kind, failure::ProviderErrorKind::RateLimit);
  EXPECT_EQ(pe->Kind, classifyStatus(429, snippet(body)));

  // Quota wording inside the first 300 bytes still counts.
  err = statusFailure(f, HTTPResponse{429, {}, "quota " + key});
  EXPECT_EQ(failure::asProviderError(err)->Kind, failure::ProviderErrorKind::Quota);
}

TEST(Failer, SeesSecretsSpelledWithEscapes) {
  Failer f{"openai", "gpt", "sk-proj-ZQXSECRETabc123", "user:hunter2hunter2"};
  struct Row {
    std::string text;
    bool want;
  };
  const std::vector<Row> rows = {
      {R"({"field":"\u0073k-proj-ZQXSECRETabc123"})", true},
      {R"({"field":"sk-proj-ZQX\u0053ECRETabc123"})", true},
      // Escaped twice: JSON inside a JSON string.
      {R"("{\"field\":\"sk\\u002dproj-ZQXSECRETabc123\"}")", true},
      {R"({"pw":"hunter2\u0068unter2"})", true},
      {R"({"field":"sk-proj-ZQXSECRET"})", false},
      {R"({"field":"\u00e9t\u00e9","x":"\uZZZZ"})", false},
      {"no escapes at all", false},
      {"trailing backslash \\", false},
  };
  for (const Row& r : rows) EXPECT_EQ(f.echoesEscaped(r.text), r.want) << r.text;
}

TEST(ProviderErrorKindTest, EveryKindRoundTripsThroughItsWord) {
  using K = failure::ProviderErrorKind;
  const struct {
    K kind;
    std::string_view word;
    bool retryable;
  } rows[] = {
      {K::Auth, "AUTH", false},
      {K::Quota, "QUOTA", false},
      {K::RateLimit, "RATE_LIMIT", true},
      {K::ModelNotFound, "MODEL_NOT_FOUND", false},
      {K::Timeout, "TIMEOUT", true},
      {K::Unavailable, "UNAVAILABLE", true},
      {K::Transport, "TRANSPORT", true},
      {K::BadResponse, "BAD_RESPONSE", false},
      {K::InvalidRequest, "INVALID_REQUEST", false},
  };
  ASSERT_EQ(std::size(rows), failure::kProviderErrorKindWords.size());
  for (const auto& r : rows) {
    EXPECT_EQ(failure::Word(r.kind), r.word);
    EXPECT_EQ(failure::ParseProviderErrorKind(r.word), r.kind) << r.word;
    EXPECT_EQ(failure::Retryable(r.kind), r.retryable) << r.word;
  }
  for (std::string_view w : {"", "auth", "RATE LIMIT", "AUTH ", "UNKNOWN"}) {
    EXPECT_EQ(failure::ParseProviderErrorKind(w), std::nullopt) << w;
  }
}

}  // namespace
}  // namespace palimbra::provider

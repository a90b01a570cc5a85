#include "provider/presets.h"

#include <gtest/gtest.h>

#include <string>

#include "config/model.h"
#include "config/records.h"
#include "provider/openai.h"

namespace palimbra::provider {
namespace {

const char* kList =
    "anthropic, cerebras, deepseek, fireworks, gemini, google, groq, lmstudio, mistral, nvidia, ollama, openai, "
    "openrouter, perplexity, together, vllm, xai";

TEST(Presets, KnownProvidersAndRoots) {
  std::string joined;
  for (const auto& n : KnownProviders()) joined += (joined.empty() ? "" : ", ") + n;
  EXPECT_EQ(joined, kList);
  for (const auto& n : KnownProviders()) {
    auto p = lookupPreset(n);
    ASSERT_TRUE(p) << n;
    EXPECT_FALSE(std::string_view(p->BaseURL).ends_with("/")) << n;
    bool openaiPath = p->BaseURL.find("/openai") != std::string_view::npos;
    EXPECT_EQ(openaiPath, n == "gemini" || n == "google" || n == "groq") << n;
    EXPECT_EQ(p->Protocol, n == "anthropic" ? "anthropic" : "openai") << n;
  }
  EXPECT_EQ(lookupPreset("gemini")->BaseURL, lookupPreset("google")->BaseURL);
  EXPECT_TRUE(lookupPreset("  GroQ\t"));
  EXPECT_FALSE(lookupPreset("acme"));
}

TEST(Presets, ResolveEndpoint) {
  struct Case {
    const char* name;
    config::ModelConfig m;
    std::string url;  // "@groq" etc.: that preset's URL
    std::string protocol;
  };
  auto preset = [](std::string_view n) { return std::string(lookupPreset(n)->BaseURL); };
  auto block = [](std::string p, std::string url, std::string proto) {
    config::ModelConfig m;
    m.Provider = std::move(p);
    m.BaseURL = std::move(url);
    m.Protocol = std::move(proto);
    return m;
  };
  const Case cases[] = {
      {"preset with spaces", block("  Groq ", "", ""), preset("groq"), "openai"},
      {"anthropic preset", block("anthropic", "", ""), preset("anthropic"), "anthropic"},
      {"free label with URL", block("acme", " https://llm.acme.test/v1// ", ""), "https://llm.acme.test/v1", "openai"},
      {"free label without URL", block("acme", "", ""), "", "openai"},
      {"nothing", block("", "", ""), "", "openai"},
      {"anthropic host sniffed", block("", "https://api.anthropic.com", ""), "https://api.anthropic.com", "anthropic"},
      {"anthropic host under /openai", block("", "https://api.anthropic.com/openai/v1", ""),
       "https://api.anthropic.com/openai/v1", "openai"},
      {"explicit protocol over preset", block("ollama", "", "Anthropic "), preset("ollama"), "anthropic"},
      {"blank protocol", block("anthropic", "", "   "), preset("anthropic"), ""},
      {"explicit URL keeps preset protocol", block("anthropic", "http://127.0.0.1:9/", ""), "http://127.0.0.1:9",
       "anthropic"},
  };
  for (const Case& c : cases) {
    Endpoint ep = resolveEndpoint(c.m);
    EXPECT_EQ(ep.BaseURL, c.url) << c.name;
    EXPECT_EQ(ep.Protocol, c.protocol) << c.name;
  }
}

TEST(Presets, ProviderForPicksTheDialect) {
  config::ModelConfig m;
  m.Provider = "groq";
  auto openai = std::dynamic_pointer_cast<OpenAIProvider>(ProviderFor(m));
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->BaseURL, lookupPreset("groq")->BaseURL);

  m.Protocol = "anthropic";
  EXPECT_EQ(std::dynamic_pointer_cast<OpenAIProvider>(ProviderFor(m)), nullptr);

  config::ModelConfig blank;
  blank.Provider = "anthropic";
  blank.Protocol = "  ";
  auto onAnthropicURL = std::dynamic_pointer_cast<OpenAIProvider>(ProviderFor(blank));
  ASSERT_NE(onAnthropicURL, nullptr);
  EXPECT_EQ(onAnthropicURL->BaseURL, lookupPreset("anthropic")->BaseURL);
}

TEST(Presets, NoEndpointMessages) {
  EXPECT_EQ(noEndpointError("  acme ").message(),
            std::string("provider: \"acme\" has no built-in endpoint, so model.baseURL is required. Either set "
                        "baseURL to the provider's OpenAI-compatible root (e.g. https://api.example.com/v1), or use "
                        "one of the providers with a built-in endpoint: ") +
                kList);
  EXPECT_EQ(noEndpointError(" ").message(),
            std::string("provider: no endpoint configured \u2014 set model.baseURL to an OpenAI-compatible root, or "
                        "set model.provider to one with a built-in endpoint: ") +
                kList);
}

TEST(ModelLabel, HidesURLCredentials) {
  config::ModelConfig m;
  m.BaseURL = "https://user:s3cr3t-pass@llm.test:8443/v1";
  EXPECT_EQ(config::Label(m), "https://llm.test:8443/v1");
  EXPECT_EQ(config::UserInfo(m.BaseURL), "user:s3cr3t-pass");
  EXPECT_EQ(config::WithoutUserInfo("https://llm.test/v1?x=a@b"), "https://llm.test/v1?x=a@b");
  EXPECT_EQ(config::UserInfo("https://llm.test/v1?x=a@b"), "");
  m.BaseURL = "http://llm.test/v1";
  EXPECT_EQ(config::Label(m), "http://llm.test/v1");
}

}  // namespace
}  // namespace palimbra::provider

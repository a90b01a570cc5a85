/*
 * Decides from a model block which base URL and wire dialect to use, and builds the matching
 * client. ProviderFor asks resolveEndpoint for the dialect; that function combines the block's own
 * keys with the preset found by lookupPreset and falls back to sniffProtocol when neither settles
 * it. The preset table is constant and is also the source of the provider names listed in the
 * missing-endpoint error.
 */
#include "provider/presets.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "provider/anthropic.h"
#include "provider/openai.h"
#include "text/casefold.h"
#include "text/quote.h"
#include "text/space.h"

namespace palimbra::provider {

namespace {

constexpr std::string_view kAnthropicHost = "api.anthropic.com";

// Each vendor's published API root for the dialect shown, without a
// trailing "/": the clients append their own paths.
constexpr std::array<std::pair<std::string_view, providerPreset>, 17> kPresets = {{
    {"anthropic", {"https://api.anthropic.com", config::kProtocolAnthropic}},
    {"cerebras", {"https://api.cerebras.ai/v1", config::kProtocolOpenAI}},
    {"deepseek", {"https://api.deepseek.com/v1", config::kProtocolOpenAI}},
    {"fireworks", {"https://api.fireworks.ai/inference/v1", config::kProtocolOpenAI}},
    {"gemini", {"https://generativelanguage.googleapis.com/v1beta/openai", config::kProtocolOpenAI}},
    {"google", {"https://generativelanguage.googleapis.com/v1beta/openai", config::kProtocolOpenAI}},
    {"groq", {"https://api.groq.com/openai/v1", config::kProtocolOpenAI}},
    {"lmstudio", {"http://localhost:1234/v1", config::kProtocolOpenAI}},
    {"mistral", {"https://api.mistral.ai/v1", config::kProtocolOpenAI}},
    {"nvidia", {"https://integrate.api.nvidia.com/v1", config::kProtocolOpenAI}},
    {"ollama", {"http://localhost:11434/v1", config::kProtocolOpenAI}},
    {"openai", {"https://api.openai.com/v1", config::kProtocolOpenAI}},
    {"openrouter", {"https://openrouter.ai/api/v1", config::kProtocolOpenAI}},
    {"perplexity", {"https://api.perplexity.ai", config::kProtocolOpenAI}},
    {"together", {"https://api.together.xyz/v1", config::kProtocolOpenAI}},
    {"vllm", {"http://localhost:8000/v1", config::kProtocolOpenAI}},
    {"xai", {"https://api.x.ai/v1", config::kProtocolOpenAI}},
}};

std::string knownList() {
  std::string out;
  for (const std::string& n : KnownProviders()) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Sorted here, so the result does not depend on entries being added to the table in order.
std::vector<std::string> KnownProviders() {
  std::vector<std::string> names;
  for (const auto& [name, _] : kPresets) names.emplace_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<providerPreset> lookupPreset(std::string_view provider) {
  // Only the input is normalized, so " Groq " finds "groq"; a table name containing capitals could
  // not be matched.
  std::string key = text::ToLower(text::TrimSpace(provider));
  for (const auto& [name, preset] : kPresets) {
    if (name == key) return preset;
  }
  return std::nullopt;
}

std::string sniffProtocol(std::string_view baseURL) {
  // A plain substring test: the Anthropic host alone selects its dialect, the same host followed
  // by "/v1/openai" selects openai, and so does an empty URL.
  if (baseURL.find(kAnthropicHost) != std::string_view::npos && baseURL.find("/openai") == std::string_view::npos) {
    return std::string(config::kProtocolAnthropic);
  }
  return std::string(config::kProtocolOpenAI);
}

// Dialect and URL are settled separately, each with the block's own key ahead of the preset. A
// block naming "anthropic" with a custom baseURL therefore keeps the Anthropic dialect at that
// URL.
Endpoint resolveEndpoint(const config::ModelConfig& m) {
  std::optional<providerPreset> preset = lookupPreset(m.Provider);
  Endpoint ep;
  if (!m.Protocol.empty()) {
    ep.Protocol = text::ToLower(text::TrimSpace(m.Protocol));
  } else if (preset) {
    ep.Protocol = std::string(preset->Protocol);
  } else {
    ep.Protocol = sniffProtocol(m.BaseURL);
  }
  // Clients append paths that begin with "/", so a root ending in "/v1//" is cut to "/v1" to avoid
  // doubled slashes.
  std::string_view url = text::TrimSpace(m.BaseURL);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  ep.BaseURL = std::string(url);
  // Checked after trimming, so a baseURL of only spaces or slashes also gets the preset's URL.
  // With no preset it stays empty, and the OpenAI-compatible client reports that on its first
  // exchange.
  if (ep.BaseURL.empty() && preset) ep.BaseURL = std::string(preset->BaseURL);
  return ep;
}

// A provider name of only whitespace counts as none and gets the general message; any other name
// is quoted back.
failure::Error noEndpointError(std::string_view provider) {
  std::string_view id = text::TrimSpace(provider);
  if (!id.empty()) {
    return failure::Errorf(
        "provider: {} has no built-in endpoint, so model.baseURL is required. Either set baseURL to the provider's "
        "OpenAI-compatible root (e.g. https://api.example.com/v1), or use one of the providers with a built-in "
        "endpoint: {}",
        text::Quote(id), knownList());
  }
  return failure::Errorf(
      "provider: no endpoint configured \u2014 set model.baseURL to an OpenAI-compatible root, or set "
      "model.provider to one with a built-in endpoint: {}",
      knownList());
}

std::shared_ptr<ModelProvider> ProviderFor(const config::ModelConfig& m,
                                           std::shared_ptr<const constrain::Schema> schema) {
  // Any dialect other than anthropic, including an unrecognized protocol value, gets the
  // OpenAI-compatible client.
  if (resolveEndpoint(m).Protocol == config::kProtocolAnthropic) return NewAnthropicProvider(m, std::move(schema));
  return NewOpenAIProvider(m, std::move(schema));
}

}  // namespace palimbra::provider

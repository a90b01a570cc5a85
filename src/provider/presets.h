// Internal to the provider subsystem: only its own files and its tests include it.
// Built-in endpoints for well-known vendors and local servers, and the
// resolution of a model block's base URL and wire dialect from its keys.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "constrain/schema.h"
#include "failure/error.h"
#include "provider/provider.h"

namespace palimbra::provider {

struct providerPreset {
  std::string_view BaseURL;
  std::string_view Protocol;
};

// The preset names, sorted.
std::vector<std::string> KnownProviders();

// The preset for a provider name, matched after trimming and lower-casing.
std::optional<providerPreset> lookupPreset(std::string_view provider);

// anthropic when the URL names the Anthropic API host outside an
// OpenAI-compatible path; openai otherwise.
std::string sniffProtocol(std::string_view baseURL);

struct Endpoint {
  std::string BaseURL;
  std::string Protocol;
};
Endpoint resolveEndpoint(const config::ModelConfig& m);

// The error of an OpenAI-compatible block that ends up with no URL at all.
failure::Error noEndpointError(std::string_view provider);

// The client for one model block: the Anthropic messages client when the
// block resolves to that dialect, the OpenAI-compatible client otherwise.
// `schema` is handed to the client when the block sets structuredOutput.
std::shared_ptr<ModelProvider> ProviderFor(const config::ModelConfig& m,
                                           std::shared_ptr<const constrain::Schema> schema = nullptr);

}  // namespace palimbra::provider

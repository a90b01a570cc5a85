// Model blocks: load-time checks and the effective settings the clients read.

#include "config/model.h"

#include <algorithm>
#include <array>
#include <string>

#include "config/checks.h"
#include "text/casefold.h"

namespace palimbra::config {

namespace {

// Fixed beginnings of credentials that people paste where a variable name
// belongs. Matching one means the value is a secret, so the message must not
// repeat any of it.
// Google API keys.
constexpr std::string_view kGoogleAPIKeyPrefix = "AIza";
// OpenAI secret keys.
constexpr std::string_view kOpenAISecretKeyPrefix = "sk-";
// Anthropic API keys.
constexpr std::string_view kAnthropicAPIKeyPrefix = "sk-ant-";
// Groq API keys.
constexpr std::string_view kGroqAPIKeyPrefix = "gsk_";
// GitHub personal access tokens (classic).
constexpr std::string_view kGitHubPATPrefix = "ghp_";
// GitHub fine-grained personal access tokens.
constexpr std::string_view kGitHubFineGrainedPATPrefix = "github_pat_";
// GitHub App installation tokens.
constexpr std::string_view kGitHubAppTokenPrefix = "ghs_";
// Slack tokens (bot, user, app and refresh tokens all start with it).
constexpr std::string_view kSlackTokenPrefix = "xox";

constexpr std::array<std::string_view, 8> kSecretPrefixes = {
    kGoogleAPIKeyPrefix, kOpenAISecretKeyPrefix, kAnthropicAPIKeyPrefix,      kGroqAPIKeyPrefix,
    kGitHubPATPrefix,    kSlackTokenPrefix,      kGitHubFineGrainedPATPrefix, kGitHubAppTokenPrefix,
};

bool LooksLikeSecret(std::string_view s) {
  return std::any_of(kSecretPrefixes.begin(), kSecretPrefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

failure::Status validateAPIKeyEnv(const ModelConfig& m, std::string_view label) {
  std::string_view name = TrimSpace(m.APIKeyEnv);
  if (name.empty()) return {};
  if (LooksLikeSecret(name)) {
    return failure::Fail(
        failure::Errorf("config: {}.apiKeyEnv looks like an API key, not an environment variable name. This field "
                        "takes the NAME of the variable holding your key (e.g. \"PL_API_KEY\"), and the key itself "
                        "goes in the environment: export PL_API_KEY=<your-key>. Keys must never be written into a "
                        "config file",
                        label));
  }
  if (!validEnvVarName(name)) {
    // The value is not quoted either: a key with an unknown prefix lands here.
    return failure::Fail(
        failure::Errorf("config: {}.apiKeyEnv is not a valid environment variable name (expected letters, digits "
                        "and underscores, not starting with a digit — e.g. \"PL_API_KEY\"). This field takes the "
                        "variable's NAME; the key itself belongs in the environment",
                        label));
  }
  return {};
}

failure::Status validateProtocol(const ModelConfig& m, std::string_view label) {
  std::string_view proto = TrimSpace(m.Protocol);
  if (proto.empty()) return {};
  std::string lower = text::ToLower(proto);
  if (lower == kProtocolOpenAI || lower == kProtocolAnthropic) return {};
  // Sorted list of the implemented dialects.
  std::string available = fmt::format("{}, {}", kProtocolAnthropic, kProtocolOpenAI);
  // A key pasted into the wrong field must not travel on in the response.
  if (LooksLikeSecret(proto)) {
    return failure::Fail(
        failure::Errorf("config: {}.protocol looks like an API key, not a wire dialect (available: {}). Keys must "
                        "never be written into a config file: put the key in the environment and name its variable "
                        "in apiKeyEnv",
                        label, available));
  }
  return failure::Fail(
      failure::Errorf("config: {}.protocol {} is not a wire dialect Palimbra implements (available: {}). Most "
                      "providers speak {} — including every OpenAI-compatible endpoint, local servers, and "
                      "aggregators. Leave protocol unset to infer it from the provider name",
                      label, Q(proto), available, Q(kProtocolOpenAI)));
}

}  // namespace

failure::Status validateModelBlock(const ModelConfig& m, std::string_view label) {
  if (auto s = validateAPIKeyEnv(m, label); !s) return s;
  return validateProtocol(m, label);
}

bool validEnvVarName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string Label(const ModelConfig& m) {
  if (!m.Provider.empty() && !m.Model.empty()) return m.Provider + "/" + m.Model;
  if (!m.Model.empty()) return m.Model;
  if (!m.Provider.empty()) return m.Provider;
  if (!m.BaseURL.empty()) return ShownURL(m.BaseURL);
  return "model";
}

namespace {

// Offset and length of the authority part (host, port and user information).
std::pair<size_t, size_t> authorityOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end - start};
}

}  // namespace

std::string_view UserInfo(std::string_view url) {
  auto [start, len] = authorityOf(url);
  size_t at = url.substr(start, len).rfind('@');
  if (at == std::string_view::npos) return {};
  return url.substr(start, at);
}

std::string WithoutUserInfo(std::string_view url) {
  auto [start, len] = authorityOf(url);
  size_t at = url.substr(start, len).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append(url.substr(start + at + 1));
  return out;
}

std::string ShownURL(std::string_view url) {
  std::string out = WithoutUserInfo(url);
  if (size_t q = out.find_first_of("?#"); q != std::string::npos) out.resize(q);
  return out;
}

bool IsEmptyModel(const ModelConfig& m) { return m.Provider.empty() && m.BaseURL.empty() && m.Model.empty(); }

int64_t EffectiveMaxRetries(const ModelConfig& m) {
  if (!m.MaxRetries) return 2;
  return *m.MaxRetries < 0 ? 0 : *m.MaxRetries;
}

bool EffectiveJSONMode(const ModelConfig& m) { return m.JSONMode.value_or(false); }

std::chrono::seconds EffectiveTimeout(const ModelConfig& m) {
  if (m.TimeoutSeconds < 1) return std::chrono::seconds(30);
  return std::chrono::seconds(std::min(m.TimeoutSeconds, kMaxTimeoutSeconds));
}

std::chrono::milliseconds EffectiveRetryBackoff(const ModelConfig& m) {
  if (m.RetryBackoffMs < 1) return std::chrono::milliseconds(250);
  return std::chrono::milliseconds(std::min(m.RetryBackoffMs, kMaxRetryBackoffMs));
}

}  // namespace palimbra::config

// Internal to the provider subsystem: only its own files and its tests include it.
// The client for endpoints that speak the Anthropic messages dialect. It
// shares the retry policy, the error classification and the per-attempt
// event with the chat-completions client; what differs is the endpoint rule,
// the headers, the request and reply shapes, and a reply that was refused or
// cut short, which fail here rather than being handed to the planner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/records.h"
#include "constrain/schema.h"
#include "failure/context.h"
#include "failure/error.h"
#include "observe/event.h"
#include "provider/errors.h"
#include "provider/http.h"
#include "provider/provider.h"
#include "provider/retry.h"

namespace palimbra::provider {

inline constexpr std::string_view kAnthropicDefaultModel = "claude-opus-4-8";
inline constexpr int64_t kAnthropicDefaultMaxTokens = 1024;
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::chrono::seconds kAnthropicDefaultTimeout{60};
inline constexpr std::string_view kAnthropicProviderID = "anthropic";

class AnthropicProvider : public ModelProvider, public observe::ObserverSetter {
 public:
  std::string BaseURL;  // never empty: the public API root stands in
  std::string Model;
  std::string APIKey;
  int64_t MaxTokens = kAnthropicDefaultMaxTokens;
  std::string Version{kAnthropicVersion};
  HTTPClient HTTP;
  int64_t MaxRetries = 0;
  std::chrono::nanoseconds RetryBackoff{kDefaultRetryBackoff};
  std::string ProviderID{kAnthropicProviderID};
  observe::Observer Observe;
  // The schema of the tool the model is made to call; absent unless the
  // block turns structuredOutput on.
  std::shared_ptr<const constrain::Schema> Structured;

  failure::Result<ModelReply> Complete(const failure::Context& ctx, std::string_view system,
                                       std::string_view user) override;
  void SetObserver(observe::Observer o) override { Observe = std::move(o); }
  observe::ObserverSetter* AsObserverSetter() override { return this; }

  // One HTTP attempt (resent once without the tool when the endpoint
  // refuses it); `attempt` is the retry number reported in its events.
  failure::Result<ModelReply> roundTrip(const failure::Context& ctx, std::string_view system, std::string_view user,
                                        int64_t attempt);

  // Test hooks: replace the jitter and the retry timer.
  void SetRetryHooks(Jitter j, Sleeper s) {
    jitter_ = std::move(j);
    sleep_ = std::move(s);
  }

 private:
  failure::Result<ModelReply> exchange(const failure::Context& ctx, std::string_view system, std::string_view user,
                                       observe::Event& ev, bool* toolRefused) const;
  Failer failer() const;
  bool forcesTool() const { return Structured != nullptr && !structuredRefused_; }

  Jitter jitter_;
  Sleeper sleep_;
  // The endpoint refused the tool: later exchanges go without it.
  bool structuredRefused_ = false;
  bool degradedReported_ = false;
};

// The client for a block: an endpoint on the public API unless the block
// names one that is not an OpenAI-compatible path, the key read once from
// the variable named by apiKeyEnv, the dialect's own defaults.
// `schema` is used only when the block sets structuredOutput.
std::shared_ptr<AnthropicProvider> NewAnthropicProvider(const config::ModelConfig& m,
                                                        std::shared_ptr<const constrain::Schema> schema = nullptr);

}  // namespace palimbra::provider

// Internal to the provider subsystem: only its own files and its tests include it.
// The client for endpoints that speak the OpenAI chat-completions dialect:
// OpenAI itself, the compatible presets of other vendors, local servers and
// aggregators. One call sends the system prompt and the user message as a
// two-message chat under the retry policy and returns the first choice.
#pragma once

#include <chrono>
#include <cstdint>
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

class OpenAIProvider : public ModelProvider, public observe::ObserverSetter {
 public:
  std::string BaseURL;  // resolved; empty when the block names no endpoint
  std::string Model;
  std::string APIKey;
  double Temperature = 0;
  int64_t MaxTokens = 0;
  bool JSONMode = false;
  HTTPClient HTTP;
  int64_t MaxRetries = 0;
  std::chrono::nanoseconds RetryBackoff{kDefaultRetryBackoff};
  std::string ProviderID;
  observe::Observer Observe;
  // The schema replies are decoded under; absent unless the block turns
  // structuredOutput on.
  std::shared_ptr<const constrain::Schema> Structured;

  failure::Result<ModelReply> Complete(const failure::Context& ctx, std::string_view system,
                                       std::string_view user) override;
  void SetObserver(observe::Observer o) override { Observe = std::move(o); }
  observe::ObserverSetter* AsObserverSetter() override { return this; }

  // One HTTP attempt (with at most one resend per parameter the endpoint
  // refuses); `attempt` is the retry number reported in its events.
  failure::Result<ModelReply> roundTrip(const failure::Context& ctx, std::string_view system, std::string_view user,
                                        int64_t attempt);

  // Test hooks: replace the jitter and the retry timer.
  void SetRetryHooks(Jitter j, Sleeper s) {
    jitter_ = std::move(j);
    sleep_ = std::move(s);
  }

 private:
  failure::Result<ModelReply> exchange(const failure::Context& ctx, std::string_view system, std::string_view user,
                                       observe::Event& ev, std::string* refusedParam);
  Failer failer() const;

  Jitter jitter_;
  Sleeper sleep_;
  // Parameters the endpoint refused for this model. Kept for the client's
  // life, so later calls of the same request do not trip over them again.
  bool omitTemperature_ = false;
  bool maxCompletionTokens_ = false;
  // The endpoint refused the schema: later exchanges go without it.
  bool structuredRefused_ = false;
  bool degradedReported_ = false;
};

// The client for a block: the resolved endpoint, the key read once from the
// variable named by apiKeyEnv, the effective limits.
// `schema` is used only when the block sets structuredOutput.
std::shared_ptr<OpenAIProvider> NewOpenAIProvider(const config::ModelConfig& m,
                                                  std::shared_ptr<const constrain::Schema> schema = nullptr);

}  // namespace palimbra::provider

// The one interface through which the engine asks a language model for a
// reply. The engine never sees which vendor, dialect or endpoint answers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure/context.h"
#include "failure/error.h"
#include "observe/event.h"

namespace palimbra::provider {

// Token counts as the endpoint reported them; 0 when it reported none.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t HiddenTokens = 0;  // reasoning tokens the reply does not show
};

// One successful answer. A reply is a value rather than provider state, so a
// chain of endpoints can say which one answered without a shared "last used"
// field (and without a lock around it).
struct ModelReply {
  std::string Text;
  // Label of the endpoint that answered (its configuration label); empty when
  // the provider is a single client that does not name itself.
  std::string Endpoint;
  Usage TokenUsage;
  std::string FinishReason;  // as the endpoint wrote it; empty when absent
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // The model's reply to a system prompt and a user message.
  virtual failure::Result<ModelReply> Complete(const failure::Context& ctx, std::string_view system,
                                               std::string_view user) = 0;
  // The observer hook; providers that report no events ignore it.
  virtual observe::ObserverSetter* AsObserverSetter() { return nullptr; }
};

}  // namespace palimbra::provider

// The one interface through which the engine asks a language model for a
// reply. The engine never sees which vendor, dialect or endpoint answers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "failure/context.h"
#include "failure/error.h"
#include "observe/event.h"

namespace palimbra::provider {

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  // The model's reply to a system prompt and a user message.
  virtual failure::Result<std::string> Complete(const failure::Context& ctx, std::string_view system,
                                                std::string_view user) = 0;
  // The observer hook; providers that report no events ignore it.
  virtual observe::ObserverSetter* AsObserverSetter() { return nullptr; }
  // The label of the endpoint that produced the last successful reply, for
  // providers that choose among several (the fallback chain); empty otherwise.
  virtual std::string LastUsed() const { return std::string(); }
};

}  // namespace palimbra::provider

// What both wire dialects do around one HTTP exchange: the model_call event
// that every attempt reports, and the classification of an exchange that
// produced no usable reply. Kept in one place so the two clients cannot
// drift apart in what they report or how they name a failed transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "failure/context.h"
#include "failure/error.h"
#include "observe/event.h"
#include "provider/errors.h"
#include "provider/http.h"
#include "provider/provider.h"

namespace palimbra::provider {

// A model_call event for one attempt, timed from its creation.
struct modelCall {
  observe::Event Ev;
  std::chrono::steady_clock::time_point Start;

  modelCall(std::string_view provider, std::string_view model, int64_t attempt);
  // Stamps the latency and the outcome of `r` and hands the event on.
  void finish(const failure::Context& ctx, const observe::Observer& o, const failure::Result<ModelReply>& r);
};

// The ProviderError for a transfer that failed before a whole reply arrived:
// a request that could not be formed is INVALID_REQUEST, an abandoned
// oversized body BAD_RESPONSE, anything else as classifyTransport says.
failure::Error transferFailure(const Failer& f, const failure::Context& ctx, const HTTPFailure& hf);

}  // namespace palimbra::provider

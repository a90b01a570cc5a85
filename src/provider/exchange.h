// Internal to the provider subsystem: only its own files and its tests include it.
// What both wire dialects do around one HTTP exchange: the model_call event
// that every attempt reports, and the classification of an exchange that
// produced no usable reply. Kept in one place so the two clients cannot
// drift apart in what they report or how they name a failed transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "constrain/schema.h"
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

// One schema_degraded event per step the schema took to fit the limits of
// strict schemas, for the client named by provider and model.
void reportDegraded(const failure::Context& ctx, const observe::Observer& o, std::string_view provider,
                    std::string_view model, const constrain::Schema& schema);

// True when a 400 answer refuses the constrained-reply members of a request:
// its error's param names response_format, json_schema, tools or
// tool_choice, or, when it has no param, its message does.
bool refusesStructured(std::string_view body);

// The ProviderError for a transfer that failed before a whole reply arrived:
// a request that could not be formed is INVALID_REQUEST, an abandoned
// oversized body BAD_RESPONSE, anything else as classifyTransport says.
failure::Error transferFailure(const Failer& f, const failure::Context& ctx, const HTTPFailure& hf);

}  // namespace palimbra::provider

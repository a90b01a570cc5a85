// Observation events: the engine and the model clients report what they do
// through one callback; the host decides what to do with them (the front end
// logs them, see cli/observer.h). The library never logs by itself, and this
// unit stays free of query validation so that the model clients can report
// events without linking it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "failure/context.h"
#include "failure/error.h"
#include "text/word_table.h"

namespace palimbra::observe {

using EventKind = std::string;

inline constexpr std::string_view kKindAttempt = "attempt";
inline constexpr std::string_view kKindTranslate = "translate";
inline constexpr std::string_view kKindModelCall = "model_call";
// The schema of constrained replies had to be coarsened to fit the limits
// of strict schemas; Step names how.
inline constexpr std::string_view kKindSchemaDegraded = "schema_degraded";

// How an attempt, a translation or a model call ended. The words are
// written only where events are logged.
enum class Outcome : uint8_t {
  OK,
  Refusal,
  ParseError,
  TransportError,
  PolicyViolation,
  ValidationError,
  CallerError,
  GenerateError,
  BudgetExhausted,
};

inline constexpr std::array<std::string_view, 9> kOutcomeWords = {
    "ok",           "refusal",        "parse_error",      "transport_error", "policy_violation", "validation_error",
    "caller_error", "generate_error", "budget_exhausted",
};

constexpr std::string_view Word(Outcome o) { return kOutcomeWords[static_cast<size_t>(o)]; }

// The outcome a word names, exactly; nullopt otherwise.
constexpr std::optional<Outcome> ParseOutcome(std::string_view w) { return text::ExactWord<Outcome>(kOutcomeWords, w); }

struct Event {
  EventKind Kind;
  int64_t Attempt = 0;
  std::string Entity;
  std::string Backend;
  std::string Provider;
  std::string Model;
  std::chrono::nanoseconds Latency{0};
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t HiddenTokens = 0;
  int64_t TotalTokens = 0;
  std::string FinishReason;
  int64_t Retry = 0;
  std::string ErrorKind;
  std::optional<observe::Outcome> Outcome;  // none for events that do not end anything
  std::optional<failure::Error> Err;
  std::string Raw;
  std::chrono::nanoseconds Duration{0};
  int64_t RepairAttempts = 0;
  std::vector<std::string> Warnings;
  std::vector<std::string> ScopeKeys;
  std::string Step;  // schema_degraded: the coarsening step
};

// Called synchronously, in event order, on the thread that produced the event.
using Observer = std::function<void(const failure::Context&, Event)>;

// Implemented by everything that can report events: the engine, the model
// clients and the fallback chain.
class ObserverSetter {
 public:
  virtual ~ObserverSetter() = default;
  virtual void SetObserver(Observer o) = 0;
};

// Calls the observer when there is one.
void Emit(const failure::Context& ctx, const Observer& o, Event e);

// total - prompt - completion, never negative.
int64_t HiddenTokens(int64_t total, int64_t prompt, int64_t completion);

// Shortens raw model output for events: limit 0 means 4096 bytes, negative
// means no limit. The cut is a byte cut, possibly inside a character.
std::string TruncateRaw(std::string_view text, int64_t limit);

}  // namespace palimbra::observe

/*
 * Turns engine and provider events into log lines. For each event the observer first asks
 * LogLevelFor for a level and message, stops if the logger drops that level, then collects the
 * common attributes, those of the event's kind and those of its error. Attributes that are empty
 * or unset are mostly left out instead of written blank. The observer keeps its own logger and no
 * state between events.
 */
#include "cli/observer.h"

#include <chrono>
#include <vector>

#include "failure/identities.h"
#include "failure/provider_error.h"
#include "outcome/classify.h"
#include "policy/policy.h"
#include "validate/validate.h"

namespace palimbra::cli {

using observe::Attr;
using observe::Event;
using observe::Int;
using observe::kKindAttempt;
using observe::kKindModelCall;
using observe::kKindTranslate;
using observe::kLanguage;
using observe::kLibrary;
using observe::Level;
using observe::Logger;
using observe::Observer;
using observe::Outcome;
using observe::Str;
using observe::Strs;

std::pair<Level, std::string_view> LogLevelFor(const Event& e) {
  const std::string& k = e.Kind;
  // An empty optional equals no outcome, so an event without one takes the last return of its
  // kind: a translate event with no outcome is logged as a failed generation.
  const std::optional<Outcome> o = e.Outcome;
  if (k == kKindTranslate) {
    if (o == Outcome::OK) return {Level::Info, "query generation completed"};
    if (o == Outcome::Refusal) return {Level::Info, "query generation refused"};
    if (o == Outcome::PolicyViolation) return {Level::Info, "query generation rejected by policy"};
    return {Level::Error, "query generation failed"};
  }
  if (k == kKindModelCall) {
    if (o == Outcome::OK) return {Level::Debug, "model call completed"};
    return {Level::Warn, "model call failed"};
  }
  if (k == kKindAttempt) {
    if (o == Outcome::OK) return {Level::Debug, "attempt produced a valid AST"};
    if (o == Outcome::Refusal) return {Level::Info, "model refused the request"};
    if (o == Outcome::ParseError) return {Level::Warn, "attempt rejected: model output not parseable"};
    if (o == Outcome::PolicyViolation) return {Level::Info, "attempt rejected: policy violation"};
    if (o == Outcome::ValidationError) return {Level::Warn, "attempt rejected: validation failed"};
    return {Level::Warn, "attempt failed"};
  }
  if (k == observe::kKindSchemaDegraded) return {Level::Debug, "constrained-reply schema coarsened to fit its limits"};
  // An event kind not handled above still gets a line, at Info with a general message.
  return {Level::Info, "palimbra event"};
}

// The order decides the name: an error with one of the known payloads is named after it even if it
// also has an identity or causes, and "wrapError" is left for errors that have causes but neither
// of the others.
std::string errorTypeName(const failure::Error& e) {
  if (e.OwnPayload<validate::ValidationErrors>()) return "ValidationErrors";
  if (e.OwnPayload<policy::PolicyViolationError>()) return "PolicyViolationError";
  if (e.OwnPayload<failure::UnsupportedRequestError>()) return "UnsupportedRequestError";
  if (e.OwnPayload<failure::ProviderError>()) return "ProviderError";
  if (e.identity() != nullptr) return "identity";
  if (!e.causes().empty()) return "wrapError";
  return "error";
}

namespace {

std::string_view logComponentFor(std::string_view kind) {
  return kind == kKindModelCall || kind == observe::kKindSchemaDegraded ? "provider" : "engine";
}

int64_t WholeMillis(std::chrono::nanoseconds d) {
  // The cast truncates: 1,999,999 ns becomes 1, and anything under a millisecond becomes 0.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void modelCallAttrs(const Event& e, std::vector<Attr>& out) {
  out.push_back(Int("duration_ms", WholeMillis(e.Latency)));
  if (!e.Provider.empty()) out.push_back(Str("provider", e.Provider));
  if (!e.Model.empty()) out.push_back(Str("model", e.Model));
  // Counts that are zero or negative are omitted, so a missing token attribute means no positive
  // count was reported, while duration_ms is written even at 0.
  if (e.PromptTokens > 0) out.push_back(Int("prompt_tokens", e.PromptTokens));
  if (e.CompletionTokens > 0) out.push_back(Int("completion_tokens", e.CompletionTokens));
  if (e.HiddenTokens > 0) out.push_back(Int("hidden_tokens", e.HiddenTokens));
  if (e.TotalTokens > 0) out.push_back(Int("total_tokens", e.TotalTokens));
  if (!e.FinishReason.empty()) out.push_back(Str("finish_reason", e.FinishReason));
}

void translateAttrs(const Event& e, std::vector<Attr>& out) {
  out.push_back(Int("duration_ms", WholeMillis(e.Duration)));
  // Written even when 0, unlike the lists below, so a line shows that no repair took place.
  out.push_back(Int("repair_attempts", e.RepairAttempts));
  if (!e.Warnings.empty()) out.push_back(Strs("warnings", e.Warnings));
  if (!e.ScopeKeys.empty()) out.push_back(Strs("scope_keys", e.ScopeKeys));
}

}  // namespace

Observer LogObserver(const Logger* log) {
  if (log == nullptr) return nullptr;
  // The observer captures this copy, so it does not depend on the caller's Logger object staying
  // alive.
  Logger logger = *log;
  return [logger](const failure::Context&, Event e) {
    auto [level, msg] = LogLevelFor(e);
    // Checked before any attribute is built, so an event below the logger's level costs little
    // more than the lookup.
    if (!logger.Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.push_back(Str("library", kLibrary));
    attrs.push_back(Str("language", kLanguage));
    attrs.push_back(Str("component", logComponentFor(e.Kind)));
    attrs.push_back(Str("operation", e.Kind));
    attrs.push_back(Int("attempt", e.Attempt));
    if (!e.Entity.empty()) attrs.push_back(Str("entity", e.Entity));
    if (!e.Backend.empty()) attrs.push_back(Str("backend", e.Backend));
    if (e.Outcome) attrs.push_back(Str("outcome", observe::Word(*e.Outcome)));
    if (e.Kind == kKindTranslate) {
      translateAttrs(e, attrs);
    } else if (e.Kind == kKindModelCall) {
      modelCallAttrs(e, attrs);
    } else if (e.Kind == observe::kKindSchemaDegraded) {
      if (!e.Provider.empty()) attrs.push_back(Str("provider", e.Provider));
      if (!e.Model.empty()) attrs.push_back(Str("model", e.Model));
      attrs.push_back(Str("step", e.Step));
    } else if (e.Kind == kKindAttempt) {
      // Raw model output needs Debug enabled, whatever the level of the line itself. An attempt
      // with a parse error is logged at Warn, so with the logger at Info the line appears without
      // `raw`.
      if (!e.Raw.empty() && logger.Enabled(Level::Debug)) attrs.push_back(Str("raw", e.Raw));
    }
    if (e.Err) {
      // The code and the type are found separately: Classify gives the response code,
      // errorTypeName the kind of error object behind it.
      attrs.push_back(Str("error_code", outcome::Word(outcome::Classify(&*e.Err))));
      attrs.push_back(Str("error_type", errorTypeName(*e.Err)));
      attrs.push_back(Str("error", e.Err->message()));
    }
    logger.Log(level, msg, attrs);
  };
}

}  // namespace palimbra::cli

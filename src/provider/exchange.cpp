/*
 * Times and reports model calls, and turns failed HTTP exchanges into classified ProviderErrors. A
 * modelCall starts its clock on construction and emits its event in finish, which fills in latency
 * and any failure. Separately, refusesStructured reads an error body for signs that the
 * constrained-reply members were rejected, and transferFailure handles exchanges that ended
 * without a whole reply. None of these functions keeps state between calls.
 */
#include "provider/exchange.h"

#include <array>
#include <string>
#include <utility>

#include "failure/provider_error.h"
#include "json/reader.h"

namespace palimbra::provider {

modelCall::modelCall(std::string_view provider, std::string_view model, int64_t attempt)
    : Start(std::chrono::steady_clock::now()) {
  Ev.Kind = std::string(observe::kKindModelCall);
  Ev.Provider = std::string(provider);
  Ev.Model = std::string(model);
  Ev.Retry = attempt;
  // Success is assumed here; finish overwrites it only when the result holds an error.
  Ev.Outcome = observe::Outcome::OK;
}

void modelCall::finish(const failure::Context& ctx, const observe::Observer& o, const failure::Result<ModelReply>& r) {
  Ev.Latency = std::chrono::steady_clock::now() - Start;
  if (!r) {
    Ev.Outcome = observe::Outcome::TransportError;
    Ev.Err = r.error();
    if (const failure::ProviderError* pe = failure::asProviderError(r.error())) Ev.ErrorKind = failure::Word(pe->Kind);
  }
  // The event is moved out, so finish must be called at most once per modelCall.
  observe::Emit(ctx, o, std::move(Ev));
}

void reportDegraded(const failure::Context& ctx, const observe::Observer& o, std::string_view provider,
                    std::string_view model, const constrain::Schema& schema) {
  for (const std::string& step : schema.Degraded) {
    observe::Event e;
    e.Kind = std::string(observe::kKindSchemaDegraded);
    e.Provider = std::string(provider);
    e.Model = std::string(model);
    e.Step = step;
    observe::Emit(ctx, o, std::move(e));
  }
}

namespace {

constexpr std::array<std::string_view, 4> kStructuredMembers = {"response_format", "json_schema", "tools",
                                                                "tool_choice"};

bool wordChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Whether `text` holds one of the member names as a word of its own
// ("tools.0.input_schema" names tools; "tool_choices" names nothing).
bool namesStructuredMember(std::string_view text) {
  for (std::string_view member : kStructuredMembers) {
    // Resuming one byte on lets a later whole word count after an embedded one: in "mytools tools"
    // the hit at 2 fails, the one at 8 matches.
    for (size_t at = text.find(member); at != std::string_view::npos; at = text.find(member, at + 1)) {
      size_t end = at + member.size();
      if ((at == 0 || !wordChar(text[at - 1])) && (end == text.size() || !wordChar(text[end]))) return true;
    }
  }
  return false;
}

}  // namespace

bool refusesStructured(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc || !doc->IsObject()) return false;
  const json::Value* err = doc->Find("error");
  if (err == nullptr || !err->IsObject()) return false;
  const json::Value* param = err->Find("param");
  // A non-empty string param decides alone: "temperature" gives false even if the message mentions
  // tools. A null, empty or non-string param falls through to the message.
  if (param != nullptr && param->IsString() && !param->str().empty()) return namesStructuredMember(param->str());
  const json::Value* message = err->Find("message");
  return message != nullptr && message->IsString() && namesStructuredMember(message->str());
}

failure::Error transferFailure(const Failer& f, const failure::Context& ctx, const HTTPFailure& hf) {
  auto err = [&](failure::ProviderErrorKind kind, int status, std::string_view prefix) {
    return failure::newProviderError(f.fail(kind, status, std::string(prefix) + hf.Err.message(), hf.Err));
  };
  switch (hf.Stage) {
    case HTTPStage::Build:
      return err(failure::ProviderErrorKind::InvalidRequest, 0, "build request: ");
    case HTTPStage::Send:
      return err(classifyTransport(ctx, hf.Err), 0, "request failed: ");
    case HTTPStage::Read:
      break;
  }
  // Tested before classifyTransport, which knows only TRANSPORT and TIMEOUT and would lose the
  // fact that the body was too large.
  if (hf.TooLarge) return err(failure::ProviderErrorKind::BadResponse, hf.Status, "read response: ");
  return err(classifyTransport(ctx, hf.Err), hf.Status, "read response: ");
}

}  // namespace palimbra::provider

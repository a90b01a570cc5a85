#include "provider/exchange.h"

#include <string>
#include <utility>

#include "failure/provider_error.h"

namespace palimbra::provider {

modelCall::modelCall(std::string_view provider, std::string_view model, int64_t attempt)
    : Start(std::chrono::steady_clock::now()) {
  Ev.Kind = std::string(observe::kKindModelCall);
  Ev.Provider = std::string(provider);
  Ev.Model = std::string(model);
  Ev.Retry = attempt;
  Ev.Outcome = std::string(observe::kOutcomeOK);
}

void modelCall::finish(const failure::Context& ctx, const observe::Observer& o, const failure::Result<ModelReply>& r) {
  Ev.Latency = std::chrono::steady_clock::now() - Start;
  if (!r) {
    Ev.Outcome = std::string(observe::kOutcomeTransportError);
    Ev.Err = r.error();
    if (const failure::ProviderError* pe = failure::asProviderError(r.error())) Ev.ErrorKind = pe->Kind;
  }
  observe::Emit(ctx, o, std::move(Ev));
}

failure::Error transferFailure(const Failer& f, const failure::Context& ctx, const HTTPFailure& hf) {
  auto err = [&](std::string_view kind, int status, std::string_view prefix) {
    return failure::newProviderError(f.fail(kind, status, std::string(prefix) + hf.Err.message(), hf.Err));
  };
  switch (hf.Stage) {
    case HTTPStage::Build:
      return err(failure::kKindInvalidRequest, 0, "build request: ");
    case HTTPStage::Send:
      return err(classifyTransport(ctx, hf.Err), 0, "request failed: ");
    case HTTPStage::Read:
      break;
  }
  if (hf.TooLarge) return err(failure::kKindBadResponse, hf.Status, "read response: ");
  return err(classifyTransport(ctx, hf.Err), hf.Status, "read response: ");
}

}  // namespace palimbra::provider

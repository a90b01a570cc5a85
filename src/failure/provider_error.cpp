#include "failure/provider_error.h"

#include <fmt/format.h>

namespace palimbra::failure {

bool Retryable(std::string_view kind) {
  return kind == kKindTimeout || kind == kKindTransport || kind == kKindRateLimit || kind == kKindUnavailable;
}

std::string ProviderError::Error() const {
  std::string out = "provider";
  if (!Provider.empty()) out += " " + Provider;
  if (!Model.empty()) out += " (" + Model + ")";
  out += ": " + Kind;
  if (Status != 0) out += fmt::format(" [HTTP {}]", Status);
  if (!Detail.empty()) out += ": " + Detail;
  return out;
}

failure::Error newProviderError(ProviderError pe) {
  failure::Error e(pe.Error());
  if (pe.Err) e = e.WithCause(*pe.Err);
  return e.WithPayload(std::move(pe));
}

const ProviderError* asProviderError(const failure::Error& err) { return err.As<ProviderError>(); }

}  // namespace palimbra::failure

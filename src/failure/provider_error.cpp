/*
 * Classifies failed model calls and carries them as error values: newProviderError renders the
 * text, attaches the cause and stores the struct as payload, which asProviderError later finds
 * anywhere in a chain.
 */
#include "failure/provider_error.h"

#include <fmt/format.h>

namespace palimbra::failure {

bool Retryable(ProviderErrorKind kind) {
  switch (kind) {
    case ProviderErrorKind::Timeout:
    case ProviderErrorKind::Transport:
    case ProviderErrorKind::RateLimit:
    case ProviderErrorKind::Unavailable:
      return true;
    case ProviderErrorKind::Auth:
    case ProviderErrorKind::Quota:
    case ProviderErrorKind::ModelNotFound:
    case ProviderErrorKind::BadResponse:
    case ProviderErrorKind::InvalidRequest:
      return false;
  }
  // Reached only for a value outside the enumerators; such a kind is not retried.
  return false;
}

std::string ProviderError::Error() const {
  std::string out = "provider";
  if (!Provider.empty()) out += " " + Provider;
  if (!Model.empty()) out += " (" + Model + ")";
  out += ": ";
  out += Word(Kind);
  if (Status != 0) out += fmt::format(" [HTTP {}]", Status);
  if (!Detail.empty()) out += ": " + Detail;
  return out;
}

failure::Error newProviderError(ProviderError pe) {
  failure::Error e(pe.Error());
  if (pe.Err) e = e.WithCause(*pe.Err);
  // pe is moved last because its text and cause are read above.
  return e.WithPayload(std::move(pe));
}

const ProviderError* asProviderError(const failure::Error& err) { return err.As<ProviderError>(); }

}  // namespace palimbra::failure

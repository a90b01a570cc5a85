#include "outcome/classify.h"

#include "failure/identities.h"
#include "policy/policy.h"
#include "validate/validate.h"

namespace palimbra::outcome {

std::string Classify(const failure::Error* err) {
  if (err == nullptr) return "";
  if (err->Is(failure::ErrDeadlineExceeded)) return "TIMEOUT";
  if (err->Is(failure::ErrInvalidScope)) return "INVALID_SCOPE";
  if (err->As<failure::UnsupportedRequestError>()) return "UNSUPPORTED_REQUEST";
  if (err->As<policy::PolicyViolationError>()) return "POLICY_VIOLATION";
  if (err->As<validate::ValidationErrors>()) return "VALIDATION_FAILED";
  if (err->Is(failure::ErrModelOutput)) return "MODEL_OUTPUT";
  if (err->Is(failure::ErrModelTransport)) return "MODEL_TRANSPORT";
  return "INTERNAL";
}

}  // namespace palimbra::outcome

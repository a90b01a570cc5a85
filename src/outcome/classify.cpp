/*
 * Tests an error against the known failures in a fixed order and returns the code of the first
 * match. The order decides when several match: an error that is both ErrDeadlineExceeded and
 * ErrModelTransport gives Timeout, not ModelTransport. An error that matches none is Internal.
 */
#include "outcome/classify.h"

#include "failure/identities.h"
#include "policy/policy.h"
#include "validate/validate.h"

namespace palimbra::outcome {

Code Classify(const failure::Error* err) {
  if (err == nullptr) return Code::None;
  if (err->Is(failure::ErrDeadlineExceeded)) return Code::Timeout;
  if (err->Is(failure::ErrInvalidScope)) return Code::InvalidScope;
  if (err->As<failure::UnsupportedRequestError>()) return Code::UnsupportedRequest;
  if (err->As<policy::PolicyViolationError>()) return Code::PolicyViolation;
  if (err->As<validate::ValidationErrors>()) return Code::ValidationFailed;
  if (err->Is(failure::ErrModelOutput)) return Code::ModelOutput;
  if (err->Is(failure::ErrModelTransport)) return Code::ModelTransport;
  return Code::Internal;
}

}  // namespace palimbra::outcome

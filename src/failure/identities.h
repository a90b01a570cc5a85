// Error identities that subsystems wrap into their errors so that the front
// end can classify failures without reading messages.
#pragma once

#include <string>

#include "failure/error.h"

namespace palimbra::failure {

inline const Identity ErrInvalidScope{"invalid scope"};
inline const Identity ErrModelOutput{"model output not parseable"};
inline const Identity ErrModelTransport{"model transport failure"};

// The model declined: the configuration cannot express the question. Carried
// as an error payload.
struct UnsupportedRequestError {
  std::string Reason;
  std::string Error() const {
    if (Reason.empty()) return "request is not supported by this config";
    return "request is not supported by this config: " + Reason;
  }
};

inline failure::Error MakeUnsupported(std::string reason) {
  UnsupportedRequestError u{std::move(reason)};
  std::string text = u.Error();
  return failure::Error(std::move(text)).WithPayload(std::move(u));
}

}  // namespace palimbra::failure

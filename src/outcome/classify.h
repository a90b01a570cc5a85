// Names the kind of a failure by searching its chain of causes, so that the
// front end and the diagnostics agree on one response code per error.
#pragma once

#include <string>

#include "failure/error.h"

namespace palimbra::outcome {

// The response code for an error; the empty text for no error.
std::string Classify(const failure::Error* err);

}  // namespace palimbra::outcome

// Names the kind of a failure by searching its chain of causes, so that the
// front end and the diagnostics agree on one response code per error.
#pragma once

#include "failure/error.h"
#include "outcome/code.h"

namespace palimbra::outcome {

// The response code for an error; Code::None for no error.
Code Classify(const failure::Error* err);

}  // namespace palimbra::outcome

// The line protocol of the service mode: one request envelope per input
// line, {"id": <string or integer>, "request": {...}}, answered by one
// response envelope per output line, {"id": ..., "exit": 0|1|2,
// "response": {...}}. Internal to the front end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/protocol.h"
#include "observe/logger.h"

namespace palimbra::cli {

// Room for the envelope around a request of the full request size.
inline constexpr size_t kEnvelopeOverhead = 65536;
inline constexpr size_t kMaxLineBytes = kMaxRequestBytes + kEnvelopeOverhead;

struct Envelope {
  // The id as the line writes it (a JSON string or integer token), echoed
  // in the answer as is; empty when no usable id could be read.
  std::string_view Id;
  // The request document's bytes, handed to the one-shot reader unchanged.
  std::string_view Request;
  // Why the line is not a usable envelope; empty when it is.
  std::string Error;
};

// Reads one line (without its newline). Every line gets an envelope or an
// error; the views point into `line`.
Envelope readEnvelope(std::string_view line);

// The id as a log attribute: the string it names, or the integer.
observe::Attr envelopeIdAttr(std::string_view id);

// The response envelope line for a response document (`response` without
// its newline) and the one-shot exit status; `id` empty writes null.
std::string responseEnvelope(std::string_view id, int exit, std::string_view response);

// The failure answered to a line that is no usable envelope (exit 2).
std::string rejectedEnvelope(std::string_view id, std::string message);

// The message for a line longer than kMaxLineBytes.
std::string lineTooLongMessage();

}  // namespace palimbra::cli

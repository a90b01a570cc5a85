/*
 * Translates response codes to words and back by scanning one table, so both directions use the
 * same spelling.
 */
#include "outcome/code.h"

#include <array>
#include <utility>

namespace palimbra::outcome {

namespace {

// A new Code needs a row here and a higher count. Without the row, Word answers "INTERNAL" for it
// and CodeFromWord does not know its word.
constexpr std::array<std::pair<Code, std::string_view>, 14> kWords = {{
    {Code::None, ""},
    {Code::InvalidRequest, "INVALID_REQUEST"},
    {Code::InvalidConfig, "INVALID_CONFIG"},
    {Code::UnknownOp, "UNKNOWN_OP"},
    {Code::UnknownBackend, "UNKNOWN_BACKEND"},
    {Code::InvalidScope, "INVALID_SCOPE"},
    {Code::PolicyViolation, "POLICY_VIOLATION"},
    {Code::ValidationFailed, "VALIDATION_FAILED"},
    {Code::GenerateFailed, "GENERATE_FAILED"},
    {Code::UnsupportedRequest, "UNSUPPORTED_REQUEST"},
    {Code::ModelOutput, "MODEL_OUTPUT"},
    {Code::ModelTransport, "MODEL_TRANSPORT"},
    {Code::Timeout, "TIMEOUT"},
    {Code::Internal, "INTERNAL"},
}};

}  // namespace

std::string_view Word(Code c) {
  for (const auto& [code, word] : kWords) {
    if (code == c) return word;
  }
  return "INTERNAL";
}

// The match is exact: "TIMEOUT" gives Code::Timeout, "timeout" gives nullopt.
std::optional<Code> CodeFromWord(std::string_view word) {
  for (const auto& [code, w] : kWords) {
    if (w == word) return code;
  }
  return std::nullopt;
}

}  // namespace palimbra::outcome

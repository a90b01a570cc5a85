// Response codes: the stable words client libraries branch on. Code names
// the kind of failure inside the program; Word gives the text a response
// carries, and nothing else spells these texts.
#pragma once

#include <optional>
#include <string_view>

namespace palimbra::outcome {

enum class Code {
  None,  // no failure; its word is empty
  InvalidRequest,
  InvalidConfig,
  UnknownOp,
  UnknownBackend,
  InvalidScope,
  PolicyViolation,
  ValidationFailed,
  GenerateFailed,
  UnsupportedRequest,
  ModelOutput,
  ModelTransport,
  Timeout,
  Internal,
};

std::string_view Word(Code c);
// The code a response word stands for; nullopt for a word that is none of
// them.
std::optional<Code> CodeFromWord(std::string_view word);

}  // namespace palimbra::outcome

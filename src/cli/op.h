// The operations a request can ask for. A request names its op by word; the
// word is read once, when the request is handled, and the raw text is what
// every response echoes back (an unknown op is answered under its own name).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ast/word_text.h"
#include "text/word_table.h"

namespace palimbra::cli {

enum class Op : uint8_t { Translate, Generate, Validate, Version, Schema };

inline constexpr std::array<std::string_view, 5> kOpWords = {"translate", "generate", "validate", "version", "schema"};

constexpr std::string_view Word(Op op) { return kOpWords[static_cast<size_t>(op)]; }

// The op a word names, exactly (case-sensitive); nullopt otherwise.
constexpr std::optional<Op> ParseOp(std::string_view w) { return text::ExactWord<Op>(kOpWords, w); }

// The ops that messages about a missing or unknown op offer. The schema op
// serves clients that drive a model themselves and is left out of them.
inline constexpr std::array<Op, 4> kOfferedOps = {Op::Translate, Op::Generate, Op::Validate, Op::Version};

using OpText = ast::WordText<Op>;

}  // namespace palimbra::cli

namespace palimbra::ast {

template <>
struct Vocabulary<cli::Op> {
  static constexpr std::optional<cli::Op> Parse(std::string_view w) { return cli::ParseOp(w); }
};

}  // namespace palimbra::ast

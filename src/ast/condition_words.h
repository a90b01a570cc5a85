// The two closed vocabularies of a filter node: its type (comparison or
// logical) and a logical node's operator. Words are matched exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ast/word_text.h"
#include "text/word_table.h"

namespace palimbra::ast {

enum class CondType : uint8_t { Logical, Comparison };
enum class LogicalOp : uint8_t { And, Or, Not };

inline constexpr std::array<std::string_view, 2> kCondTypeWords = {"logical", "comparison"};
inline constexpr std::array<std::string_view, 3> kLogicalOpWords = {"AND", "OR", "NOT"};

constexpr std::string_view Word(CondType t) { return kCondTypeWords[static_cast<size_t>(t)]; }
constexpr std::string_view Word(LogicalOp op) { return kLogicalOpWords[static_cast<size_t>(op)]; }

// The word constants other code compares and builds with.
inline constexpr std::string_view kLogical = Word(CondType::Logical);
inline constexpr std::string_view kComparison = Word(CondType::Comparison);
inline constexpr std::string_view kAnd = Word(LogicalOp::And);
inline constexpr std::string_view kOr = Word(LogicalOp::Or);
inline constexpr std::string_view kNot = Word(LogicalOp::Not);

using text::ExactWord;

template <>
struct Vocabulary<CondType> {
  static constexpr std::optional<CondType> Parse(std::string_view w) { return ExactWord<CondType>(kCondTypeWords, w); }
};
template <>
struct Vocabulary<LogicalOp> {
  static constexpr std::optional<LogicalOp> Parse(std::string_view w) {
    return ExactWord<LogicalOp>(kLogicalOpWords, w);
  }
};

using CondTypeText = WordText<CondType>;
using LogicalOpText = WordText<LogicalOp>;

}  // namespace palimbra::ast

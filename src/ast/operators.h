// The comparison operators: one table holds each operator's word, the shape
// of the value it takes and its English phrase. Every subsystem that decides
// something by operator switches on Operator; the words appear nowhere else.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/word_text.h"

namespace palimbra::ast {

enum class Operator : uint8_t {
  Equals,
  NotEquals,
  Gt,
  Lt,
  Gte,
  Lte,
  Between,
  In,
  NotIn,
  Contains,
  ContainsAny,
  ContainsAll,
  StartsWith,
  EndsWith,
  Regex,
  Before,
  After,
  IsNull,
  IsNotNull,
};

struct OperatorInfo {
  ast::Operator Operator;
  std::string_view Word;
  // How many values the operand holds: 0 for the null tests, 2 for a range,
  // 1 for a scalar; a list holds one or more (Arity -1).
  int Arity;
  bool List;      // the value is an array of any length
  bool Range;     // the value is an array of exactly two
  bool NullTest;  // no value at all
  std::string_view Phrase;
};

// In the fixed order of the query vocabulary.
inline constexpr std::array<OperatorInfo, 19> kOperators = {{
    {Operator::Equals, "equals", 1, false, false, false, "equals"},
    {Operator::NotEquals, "notEquals", 1, false, false, false, "does not equal"},
    {Operator::Gt, "gt", 1, false, false, false, "is greater than"},
    {Operator::Lt, "lt", 1, false, false, false, "is less than"},
    {Operator::Gte, "gte", 1, false, false, false, "is at least"},
    {Operator::Lte, "lte", 1, false, false, false, "is at most"},
    {Operator::Between, "between", 2, false, true, false, "is between"},
    {Operator::In, "in", -1, true, false, false, "is one of"},
    {Operator::NotIn, "notIn", -1, true, false, false, "is not one of"},
    {Operator::Contains, "contains", 1, false, false, false, "contains"},
    {Operator::ContainsAny, "containsAny", -1, true, false, false, "contains any of"},
    {Operator::ContainsAll, "containsAll", -1, true, false, false, "contains all of"},
    {Operator::StartsWith, "startsWith", 1, false, false, false, "starts with"},
    {Operator::EndsWith, "endsWith", 1, false, false, false, "ends with"},
    {Operator::Regex, "regex", 1, false, false, false, "matches"},
    {Operator::Before, "before", 1, false, false, false, "is on or before"},
    {Operator::After, "after", 1, false, false, false, "is on or after"},
    {Operator::IsNull, "isNull", 0, false, false, true, "is empty"},
    {Operator::IsNotNull, "isNotNull", 0, false, false, true, "is not empty"},
}};

// The 19 operator words, in their fixed order.
inline constexpr std::array<std::string_view, kOperators.size()> AllOperators = [] {
  std::array<std::string_view, kOperators.size()> words{};
  for (size_t i = 0; i < kOperators.size(); ++i) words[i] = kOperators[i].Word;
  return words;
}();

// Info indexes the table by the enum's value.
static_assert([] {
  for (size_t i = 0; i < kOperators.size(); ++i) {
    if (static_cast<size_t>(kOperators[i].Operator) != i) return false;
  }
  return true;
}());

constexpr const OperatorInfo& Info(Operator op) { return kOperators[static_cast<size_t>(op)]; }
constexpr std::string_view Word(Operator op) { return Info(op).Word; }

// The operator a word names, exactly (case and spaces matter); nullopt for
// any other word.
std::optional<Operator> ParseOperator(std::string_view word);

// isNull and isNotNull: the operators that take no value.
constexpr bool IsNullOperator(Operator op) { return Info(op).NullTest; }
bool IsNullOperator(std::string_view op);
// The operators whose value must be an array: the list operators and between.
constexpr bool IsArrayValueOperator(Operator op) { return Info(op).List || Info(op).Range; }
bool IsArrayValueOperator(std::string_view op);

// Operator words joined with ", ".
std::string JoinOperators(const std::vector<std::string>& ops);

template <>
struct Vocabulary<Operator> {
  static std::optional<Operator> Parse(std::string_view word) { return ParseOperator(word); }
};

// The operator of a condition as written, with the operator it names.
using OperatorText = WordText<Operator>;

}  // namespace palimbra::ast

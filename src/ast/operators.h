// The comparison operators: one table holds each operator's word, the shape
// of the value it takes and its English phrase. Every subsystem that decides
// something by operator switches on Operator; the words appear nowhere else.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The operator of a condition as written, with the operator it names read
// once when the word is set. A word outside the vocabulary is kept as it
// is, so that validation can name it.
class OperatorText {
 public:
  OperatorText() = default;
  OperatorText(std::string word) : word_(std::move(word)), op_(ParseOperator(word_)) {}
  OperatorText(std::string_view word) : OperatorText(std::string(word)) {}
  OperatorText(const char* word) : OperatorText(std::string(word)) {}
  OperatorText(Operator op) : word_(Word(op)), op_(op) {}

  const std::string& Text() const { return word_; }
  // The operator, or nullopt for an unknown or empty word.
  std::optional<Operator> Known() const { return op_; }
  bool empty() const { return word_.empty(); }
  operator std::string_view() const { return word_; }

  friend bool operator==(const OperatorText& a, const OperatorText& b) { return a.word_ == b.word_; }
  friend bool operator==(const OperatorText& a, std::string_view b) { return a.word_ == b; }
  friend bool operator==(const OperatorText& a, const char* b) { return a.word_ == b; }
  friend bool operator==(const OperatorText& a, Operator b) { return a.op_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const OperatorText& t) { return os << t.word_; }

 private:
  std::string word_;
  std::optional<Operator> op_;
};

}  // namespace palimbra::ast

template <>
struct fmt::formatter<palimbra::ast::OperatorText> : fmt::formatter<std::string_view> {
  auto format(const palimbra::ast::OperatorText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.Text(), ctx);
  }
};

/*
 * Settles what a comparison is about and holds the structural checks and messages that WalkFilter
 * relies on. The operator has to be known before a Comparison is made, and a node's checks run
 * before the visitor's Open, so a malformed node fails before a back end has begun it.
 */
#include "gen/walk.h"

#include "config/accessors.h"
#include "gen/valuetype.h"
#include "text/quote.h"

namespace palimbra::gen {

using failure::Errorf;
using failure::Fail;

bool Comparison::OnArrayField() const { return Field != nullptr && Field->Type == ast::kArray; }

failure::Result<Comparison> DescribeComparison(std::string_view word, const config::Config& cfg, std::string_view field,
                                               const ast::OperatorText& opText, const ast::Value* value) {
  // Tested ahead of the look-up, so an unknown operator is refused without searching the fields.
  if (!opText.Known()) return Fail(Errorf("{}: unsupported operator {}", word, text::Quote(opText)));
  return DescribeComparison(word, config::FieldByName(cfg, field), field, opText, value);
}

failure::Result<Comparison> DescribeComparison(std::string_view word, const config::Field* f, std::string_view field,
                                               const ast::OperatorText& opText, const ast::Value* value) {
  const auto op = opText.Known();
  if (!op) return Fail(Errorf("{}: unsupported operator {}", word, text::Quote(opText)));
  // CondScalarType, with the field already found.
  const std::string_view type =
      f != nullptr ? ScalarTypeOf(*f) : (value != nullptr ? TypeWordForKind(value->Kind) : ast::kString);
  // Both conditions matter: a caseInsensitive flag has no effect on a date or number field, and a
  // scope key without a configured field is compared with case.
  const bool ci = type == ast::kString && f != nullptr && f->CaseInsensitive;
  // The views and pointers lead into the caller's tree or filter and the configuration, so the
  // Comparison must not outlive them.
  return Comparison{
      .Name = field,
      .Word = opText,
      .Val = value,
      .Op = *op,
      .Field = f,
      .Type = type,
      .ValueCase = f == nullptr ? std::string_view() : std::string_view(f->Extra->ValueCase),
      .CaseInsensitive = ci,
  };
}

Filter FilterOf(const ast::Query& q, const GenOptions& opts) { return Filter{q.Filter, opts.Scope}; }

failure::Error UnknownConditionType(std::string_view word, const ast::Condition& node) {
  return Errorf("{}: unknown condition type {}", word, text::Quote(node.Type));
}

failure::Error UnknownLogicalOperator(std::string_view word, const ast::Condition& node) {
  return Errorf("{}: unknown logical operator {}", word, text::Quote(node.Op));
}

failure::Status CheckLogicalNode(std::string_view word, const ast::Condition& node) {
  if (node.Children.empty()) return Fail(Errorf("{}: logical {} has no children", word, text::Quote(node.Op)));
  // A word outside the vocabulary passes with several children; WalkFilter reports it after them.
  if (node.Op == ast::LogicalOp::Not && node.Children.size() != 1) {
    return Fail(Errorf("{}: NOT must have exactly one child, got {}", word, node.Children.size()));
  }
  for (const ast::ConditionPtr& c : node.Children) {
    // WalkFilter dereferences children without a test of its own, so a null has to stop here.
    if (c == nullptr) return Fail(Errorf("{}: logical {} has a nil child", word, text::Quote(node.Op)));
  }
  return {};
}

// An empty list passes: two scope comparisons without a root filter have no caller nodes.
failure::Status CheckJoiningNode(std::string_view word, const std::vector<ast::ConditionPtr>& callers) {
  for (const ast::ConditionPtr& c : callers) {
    if (c == nullptr) return Fail(Errorf("{}: logical {} has a nil child", word, text::Quote(ast::kAnd)));
  }
  return {};
}

}  // namespace palimbra::gen

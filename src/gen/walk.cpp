#include "gen/walk.h"

#include "config/accessors.h"
#include "gen/valuetype.h"
#include "text/quote.h"

namespace palimbra::gen {

using failure::Errorf;
using failure::Fail;

bool Comparison::OnArrayField() const { return Field != nullptr && Field->Type == ast::kArray; }

failure::Result<Comparison> DescribeComparison(std::string_view word, const config::Config& cfg,
                                               const ast::Condition& node) {
  const auto op = node.Operator.Known();
  if (!op) return Fail(Errorf("{}: unsupported operator {}", word, text::Quote(node.Operator)));
  const config::Field* f = config::FieldByName(cfg, node.Field);
  std::string type = CondScalarType(cfg, node);
  const bool ci = type == ast::kString && f != nullptr && f->CaseInsensitive;
  return Comparison{
      .Node = node,
      .Op = *op,
      .Field = f,
      .Type = std::move(type),
      .ValueCase = f == nullptr ? std::string() : f->Extra->ValueCase,
      .CaseInsensitive = ci,
  };
}

failure::Error UnknownConditionType(std::string_view word, const ast::Condition& node) {
  return Errorf("{}: unknown condition type {}", word, text::Quote(node.Type));
}

failure::Error UnknownLogicalOperator(std::string_view word, const ast::Condition& node) {
  return Errorf("{}: unknown logical operator {}", word, text::Quote(node.Op));
}

failure::Status CheckLogicalNode(std::string_view word, const ast::Condition& node) {
  if (node.Children.empty()) return Fail(Errorf("{}: logical {} has no children", word, text::Quote(node.Op)));
  if (node.Op == ast::LogicalOp::Not && node.Children.size() != 1) {
    return Fail(Errorf("{}: NOT must have exactly one child, got {}", word, node.Children.size()));
  }
  for (const ast::ConditionPtr& c : node.Children) {
    if (c == nullptr) return Fail(Errorf("{}: logical {} has a nil child", word, text::Quote(node.Op)));
  }
  return {};
}

}  // namespace palimbra::gen

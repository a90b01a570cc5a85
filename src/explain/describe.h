// The comparison wording shared by the explanation and by the text form of
// scope filters, which describe a comparison without building a tree node.
// Internal to the explanation library.
#pragma once

#include <string>
#include <string_view>

#include "ast/ast.h"
#include "config/records.h"

namespace palimbra::explain {

// Appends the phrase DescribeComparison gives for a comparison of `field`
// with `op` and `value` (null when absent).
void AppendComparison(std::string& out, std::string_view field, const ast::OperatorText& op, const ast::Value* value,
                      const config::Config* cfg);

}  // namespace palimbra::explain

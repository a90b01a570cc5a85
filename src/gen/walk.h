// Internal to the gen subsystem: only its own files and its tests include it.
// The one walk of a filter tree that every generator runs. It checks each
// node's structure, puts siblings in emission order (orderedChildren) and
// settles what a comparison is about (Comparison) before a back end sees
// it, so the back ends differ only in how they write a node, never in which
// trees they accept, in what order they write siblings, or which error
// they report first.
//
// Logical nodes are walked with an explicit stack: trees built in code have
// no depth limit, and no depth may overflow the call stack. Nodes are
// visited, and values converted, in exactly the order a recursive descent
// would take, so placeholders and the first error reported are the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "failure/error.h"
#include "gen/gen.h"

namespace palimbra::gen {

// What a comparison is about, read once per comparison.
struct Comparison {
  const ast::Condition& Node;
  ast::Operator Op;
  const config::Field* Field;  // null for a scope key that names no configured field
  std::string Type;            // the effective scalar type (CondScalarType)
  std::string ValueCase;       // the field's value case, empty for none
  bool CaseInsensitive;        // a string comparison on a caseInsensitive field

  const std::optional<ast::Value>& Value() const { return Node.Value; }
  std::string_view OpWord() const { return Node.Operator; }
  bool OnArrayField() const;
};

// The comparison context of `node`; fails for an operator outside the
// vocabulary. `word` begins the message.
failure::Result<Comparison> DescribeComparison(std::string_view word, const config::Config& cfg,
                                               const ast::Condition& node);

// The structural messages of the walk; `word` is the back end's.
failure::Error UnknownConditionType(std::string_view word, const ast::Condition& node);
failure::Error UnknownLogicalOperator(std::string_view word, const ast::Condition& node);
// Structure of a logical node: children present, none null, NOT with one.
failure::Status CheckLogicalNode(std::string_view word, const ast::Condition& node);

// Walks the filter rooted at `root`, calling on `v`:
//   Status Leaf(const Comparison&)                       for each comparison;
//   Status Open(const ast::Condition&, std::optional<ast::LogicalOp>)
//                                                        on entering a logical node;
//   void Separator(std::optional<ast::LogicalOp>)        between two children;
//   Status Close(const ast::Condition&, ast::LogicalOp)  once all children are done.
// A logical word outside the vocabulary is reported after the node's
// children, like every error met while they are written.
template <class Visitor>
failure::Status WalkFilter(std::string_view word, const config::Config& cfg, const ast::Condition& root, Visitor& v) {
  struct frame {
    const ast::Condition* node;
    std::optional<ast::LogicalOp> op;
    std::vector<ast::ConditionPtr> children;  // in emission order
    size_t next = 0;
  };
  std::vector<frame> stack;
  auto enter = [&](const ast::Condition& node) -> failure::Status {
    const auto type = node.Type.Known();
    if (type == ast::CondType::Comparison) {
      auto c = DescribeComparison(word, cfg, node);
      if (!c) return failure::Fail(c.error());
      return v.Leaf(*c);
    }
    if (type != ast::CondType::Logical) return failure::Fail(UnknownConditionType(word, node));
    if (auto st = CheckLogicalNode(word, node); !st) return st;
    const auto op = node.Op.Known();
    if (auto st = v.Open(node, op); !st) return st;
    stack.push_back(frame{&node, op, orderedChildren(cfg, node.Children), 0});
    return {};
  };
  if (auto st = enter(root); !st) return st;
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.children.size()) {
      if (!f.op) return failure::Fail(UnknownLogicalOperator(word, *f.node));
      const ast::Condition& node = *f.node;
      const ast::LogicalOp op = *f.op;
      stack.pop_back();
      if (auto st = v.Close(node, op); !st) return st;
      continue;
    }
    if (f.next > 0) v.Separator(f.op);
    const ast::Condition& child = *f.children[f.next++];
    // `f` may dangle once enter() pushes.
    if (auto st = enter(child); !st) return st;
  }
  return {};
}

// A visitor for back ends that build one document per node: each logical
// node's children's documents are collected and handed to `combine` once
// the node is done; the root's document is the result.
//   failure::Result<T> leaf(const Comparison&)
//   failure::Result<T> combine(const ast::Condition& node, ast::LogicalOp op, std::vector<T> children)
template <class T, class LeafFn, class CombineFn>
failure::Result<T> FoldFilter(std::string_view word, const config::Config& cfg, const ast::Condition& root,
                              LeafFn&& leaf, CombineFn&& combine) {
  struct folder {
    LeafFn& leaf;
    CombineFn& combine;
    std::vector<std::vector<T>> open;
    std::optional<T> result;

    void deliver(T t) {
      if (open.empty())
        result = std::move(t);
      else
        open.back().push_back(std::move(t));
    }
    failure::Status Leaf(const Comparison& c) {
      auto t = leaf(c);
      if (!t) return failure::Fail(t.error());
      deliver(std::move(*t));
      return {};
    }
    failure::Status Open(const ast::Condition& node, std::optional<ast::LogicalOp>) {
      open.emplace_back().reserve(node.Children.size());
      return {};
    }
    void Separator(std::optional<ast::LogicalOp>) {}
    failure::Status Close(const ast::Condition& node, ast::LogicalOp op) {
      std::vector<T> parts = std::move(open.back());
      open.pop_back();
      auto t = combine(node, op, std::move(parts));
      if (!t) return failure::Fail(t.error());
      deliver(std::move(*t));
      return {};
    }
  } f{leaf, combine, {}, std::nullopt};
  if (auto st = WalkFilter(word, cfg, root, f); !st) return failure::Fail(st.error());
  return std::move(*f.result);
}

}  // namespace palimbra::gen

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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/accessors.h"
#include "config/records.h"
#include "failure/error.h"
#include "gen/gen.h"
#include "scope/scope.h"

namespace palimbra::gen {

// What a comparison is about, read once per comparison: a comparison node
// of the tree, or a comparison the scope adds.
struct Comparison {
  std::string_view Name;  // the field as the tree or the scope names it
  std::string_view Word;  // the operator as written
  const ast::Value* Val;  // null when the comparison has no value
  ast::Operator Op;
  const config::Field* Field;  // null for a scope key that names no configured field
  std::string_view Type;       // the effective scalar type (CondScalarType)
  std::string_view ValueCase;  // the field's value case, empty for none; the configuration's
  bool CaseInsensitive;        // a string comparison on a caseInsensitive field
  bool Scoped = false;         // added by the scope: its value lives in a filter, not the tree

  const ast::Value* Value() const { return Val; }
  std::string_view OpWord() const { return Word; }
  bool OnArrayField() const;
};

// The comparison context of a comparison of `field` with `op` and `value`
// (null when absent); fails for an operator outside the vocabulary. `word`
// begins the message.
failure::Result<Comparison> DescribeComparison(std::string_view word, const config::Config& cfg, std::string_view field,
                                               const ast::OperatorText& op, const ast::Value* value);
// The same for a comparison of the configured field `f`, already looked up
// (null when `field` names none).
failure::Result<Comparison> DescribeComparison(std::string_view word, const config::Field* f, std::string_view field,
                                               const ast::OperatorText& op, const ast::Value* value);

// The structural messages of the walk; `word` is the back end's.
failure::Error UnknownConditionType(std::string_view word, const ast::Condition& node);
failure::Error UnknownLogicalOperator(std::string_view word, const ast::Condition& node);
// Structure of a logical node: children present, none null, NOT with one.
failure::Status CheckLogicalNode(std::string_view word, const ast::Condition& node);
// The same for the AND that joins the scope's comparisons to the query's
// nodes `callers`: none of them null.
failure::Status CheckJoiningNode(std::string_view word, const std::vector<ast::ConditionPtr>& callers);

// The filter a generator writes: the query's own (`Root`, may be null) and,
// when there are any, the scope's comparisons before it under one AND, into
// which an AND at the root dissolves. That is the tree scope::Apply builds,
// walked without a node per scope key.
struct Filter {
  ast::ConditionPtr Root;
  const scope::ScopeFilters* Scope = nullptr;
  bool scoped() const { return Scope != nullptr && !Scope->empty(); }
  bool empty() const { return Root == nullptr && !scoped(); }
};

// The query's filter with the scope of `opts`.
Filter FilterOf(const ast::Query& q, const GenOptions& opts);

// Walks `filter`, calling on `v`:
//   Status Leaf(const Comparison&)                       for each comparison;
//   Status Open(const ast::Condition*, std::optional<ast::LogicalOp>)
//                                                        on entering a logical node;
//   void Separator(std::optional<ast::LogicalOp>)        between two children;
//   Status Close(const ast::Condition*, ast::LogicalOp)  once all children are done.
// The node is null for the AND that joins the scope's comparisons to the
// query's filter. A logical word outside the vocabulary is reported after
// the node's children, like every error met while they are written.
template <class Visitor>
failure::Status WalkFilter(std::string_view word, const config::Config& cfg, const Filter& filter, Visitor& v) {
  struct frame {
    const ast::Condition* node;  // null for the joining AND
    std::optional<ast::LogicalOp> op;
    std::vector<ast::ConditionPtr> children;  // in emission order
    size_t next = 0;
    size_t skipped = 0;  // children before `children`: the joining AND's scope comparisons
  };
  std::vector<frame> stack;
  auto leaf = [&](std::string_view field, const ast::OperatorText& op, const ast::Value* value) -> failure::Status {
    auto c = DescribeComparison(word, cfg, field, op, value);
    if (!c) return failure::Fail(c.error());
    return v.Leaf(*c);
  };
  // A key that names no configured field needs no look-up.
  auto scopeLeaf = [&](const scope::ScopeFilter& f) -> failure::Status {
    auto c = DescribeComparison(word, f.Declared ? config::FieldByName(cfg, f.Field) : nullptr, f.Field, f.Operator,
                                &f.Value);
    if (!c) return failure::Fail(c.error());
    c->Scoped = true;
    return v.Leaf(*c);
  };
  auto enter = [&](const ast::Condition& node) -> failure::Status {
    const auto type = node.Type.Known();
    if (type == ast::CondType::Comparison) return leaf(node.Field, node.Operator, node.Value ? &*node.Value : nullptr);
    if (type != ast::CondType::Logical) return failure::Fail(UnknownConditionType(word, node));
    if (auto st = CheckLogicalNode(word, node); !st) return st;
    const auto op = node.Op.Known();
    if (auto st = v.Open(&node, op); !st) return st;
    stack.push_back(frame{&node, op, orderedChildren(cfg, node.Children), 0, 0});
    return {};
  };
  if (!filter.scoped()) {
    if (filter.Root == nullptr) return {};
    if (auto st = enter(*filter.Root); !st) return st;
  } else if (filter.Root == nullptr && filter.Scope->size() == 1) {
    // One comparison alone is the whole filter, as one node is.
    return scopeLeaf(*filter.Scope->begin());
  } else {
    std::vector<ast::ConditionPtr> callers;
    if (const ast::ConditionPtr& root = filter.Root; root != nullptr) {
      if (root->Type == ast::kLogical && root->Op == ast::kAnd && !root->Children.empty()) {
        callers = root->Children;
      } else {
        callers.push_back(root);
      }
    }
    if (auto st = CheckJoiningNode(word, callers); !st) return st;
    if (auto st = v.Open(nullptr, ast::LogicalOp::And); !st) return st;
    // The scope's comparisons are the joining AND's first children, leaves
    // all, so they are written here, in order, and the frame goes on with
    // the caller's nodes.
    size_t i = 0;
    for (const scope::ScopeFilter& f : *filter.Scope) {
      if (i++ > 0) v.Separator(ast::LogicalOp::And);
      if (auto st = scopeLeaf(f); !st) return st;
    }
    stack.push_back(frame{nullptr, ast::LogicalOp::And, orderedChildren(cfg, callers), i, i});
  }
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.next == f.skipped + f.children.size()) {
      if (!f.op) return failure::Fail(UnknownLogicalOperator(word, *f.node));
      const ast::Condition* node = f.node;
      const ast::LogicalOp op = *f.op;
      stack.pop_back();
      if (auto st = v.Close(node, op); !st) return st;
      continue;
    }
    if (f.next > 0) v.Separator(f.op);
    const ast::Condition& child = *f.children[f.next++ - f.skipped];
    // `f` may dangle once enter() pushes.
    if (auto st = enter(child); !st) return st;
  }
  return {};
}

// A visitor for back ends that build one document per node: each logical
// node's children's documents are collected and handed to `combine` once
// the node is done; the root's document is the result.
//   failure::Result<T> leaf(const Comparison&)
//   failure::Result<T> combine(const ast::Condition* node, ast::LogicalOp op, std::vector<T> children)
// (`node` null for the joining AND, see WalkFilter).
template <class T, class LeafFn, class CombineFn>
failure::Result<T> FoldFilter(std::string_view word, const config::Config& cfg, const Filter& filter, LeafFn&& leaf,
                              CombineFn&& combine) {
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
    failure::Status Open(const ast::Condition* node, std::optional<ast::LogicalOp>) {
      open.emplace_back();
      if (node != nullptr) open.back().reserve(node->Children.size());
      return {};
    }
    void Separator(std::optional<ast::LogicalOp>) {}
    failure::Status Close(const ast::Condition* node, ast::LogicalOp op) {
      std::vector<T> parts = std::move(open.back());
      open.pop_back();
      auto t = combine(node, op, std::move(parts));
      if (!t) return failure::Fail(t.error());
      deliver(std::move(*t));
      return {};
    }
  } f{leaf, combine, {}, std::nullopt};
  if (auto st = WalkFilter(word, cfg, filter, f); !st) return failure::Fail(st.error());
  return std::move(*f.result);
}

}  // namespace palimbra::gen

// Query trees for the in-process benchmarks: a rotation of comparisons over
// the operator families, grouped as AND over OR(four comparisons), some
// negated, so that generation and validation meet every kind of node at any
// tree size.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/ast.h"

namespace palimbra::bench {

inline ast::Value Val(std::string kind, json::Value v) {
  ast::Value out;
  out.Kind = std::move(kind);
  out.V = std::move(v);
  return out;
}

inline ast::ConditionPtr Cmp(std::string field, std::string op, std::optional<ast::Value> v) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "comparison";
  c->Field = std::move(field);
  c->Operator = std::move(op);
  c->Value = std::move(v);
  return c;
}

inline ast::ConditionPtr Logic(std::string op, std::vector<ast::ConditionPtr> kids) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "logical";
  c->Op = std::move(op);
  c->Children = std::move(kids);
  return c;
}

// The fields a rotation uses where the benchmarks' configurations differ.
struct LeafFields {
  std::string number;    // a number field compared with gt
  std::string firstTag;  // first element of the containsAny list
};

// The i-th comparison of the rotation.
inline ast::ConditionPtr Leaf(int i, const LeafFields& f) {
  using json::Value;
  switch (i % 10) {
    case 0:
      return Cmp("customer", "equals", Val("string", Value::String(fmt::format("Customer {}", i))));
    case 1:
      return Cmp("code", "in", Val("array", Value::Array({Value::String("ab"), Value::String("cd")})));
    case 2:
      return Cmp("status", "notIn", Val("array", Value::Array({Value::String("held")})));
    case 3:
      return Cmp("amount", "between", Val("array", Value::Array({Value::Number(i), Value::Number(i + 10)})));
    case 4:
      return Cmp("paid", "equals", Val("boolean", Value::Bool(i % 3 == 0)));
    case 5: {
      ast::Value rel;
      rel.Kind = "relative_date";
      rel.Unit = "day";
      rel.Amount = -i;
      return Cmp("created", "after", rel);
    }
    case 6:
      return Cmp("tags", "containsAny", Val("array", Value::Array({Value::String(f.firstTag), Value::String("blue")})));
    case 7:
      return Cmp("customer", "startsWith", Val("string", Value::String("Sm")));
    case 8:
      return Cmp(f.number, "gt", Val("number", Value::Number(i)));
    default:
      return Cmp("note", "contains", Val("string", Value::String("late delivery")));
  }
}

// A filter of exactly `nodes` nodes: AND over groups of OR(four
// comparisons), every third group negated, topped up with comparisons.
inline ast::ConditionPtr Filter(int nodes, const LeafFields& f) {
  std::vector<ast::ConditionPtr> top;
  int used = 1;  // the root
  int leaf = 0;
  while (used + 5 <= nodes) {
    std::vector<ast::ConditionPtr> group;
    for (int k = 0; k < 4; ++k) group.push_back(Leaf(leaf++, f));
    if (top.size() % 3 == 2 && used + 6 <= nodes) {
      top.push_back(Logic("NOT", {Logic("OR", std::move(group))}));
      used += 6;
    } else {
      top.push_back(Logic("OR", std::move(group)));
      used += 5;
    }
  }
  while (used < nodes) {
    top.push_back(Leaf(leaf++, f));
    ++used;
  }
  return Logic("AND", std::move(top));
}

}  // namespace palimbra::bench

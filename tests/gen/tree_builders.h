// Small builders for query trees and configurations in generator tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "json/value.h"

namespace palimbra::gentest {

// Raw JSON values, used for list elements and expected arguments. The builders further down wrap
// them in an ast::Value with a kind.
inline json::Value S(std::string s) { return json::Value::String(std::move(s)); }
inline json::Value N(double d) { return json::Value::Number(d); }
inline json::Value B(bool b) { return json::Value::Bool(b); }
inline json::Value L(std::vector<json::Value> items) { return json::Value::Array(std::move(items)); }

// Kind and value are not checked against each other, so a test can also build a pair that does not
// belong together.
inline ast::Value Val(std::string kind, json::Value v) {
  ast::Value out;
  out.Kind = std::move(kind);
  out.V = std::move(v);
  return out;
}
inline ast::Value Str(std::string s) { return Val("string", S(std::move(s))); }
inline ast::Value Num(double d) { return Val("number", N(d)); }
inline ast::Value Bool(bool b) { return Val("boolean", B(b)); }
// Differs from Str in the kind alone; the text is not parsed or checked here.
inline ast::Value Date(std::string s) { return Val("date", S(std::move(s))); }
inline ast::Value List(std::vector<json::Value> items) { return Val("array", L(std::move(items))); }
// The value lies in Amount and Unit; V keeps its default.
inline ast::Value Rel(int64_t amount, std::string unit) {
  ast::Value out;
  out.Kind = "relative_date";
  out.Unit = std::move(unit);
  out.Amount = amount;
  return out;
}

// Leaving out v gives a comparison without an operand, as isNull needs. Field and operator names
// are taken as they are, which lets tests build trees that validation might refuse.
inline ast::ConditionPtr Cmp(std::string field, std::string op, std::optional<ast::Value> v = std::nullopt,
                             bool scoped = false) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "comparison";
  c->Field = std::move(field);
  c->Operator = std::move(op);
  c->Value = std::move(v);
  c->Scoped = scoped;
  return c;
}

// The number of children is not checked; Not below passes exactly one.
inline ast::ConditionPtr Logic(std::string op, std::vector<ast::ConditionPtr> children) {
  auto c = std::make_shared<ast::Condition>();
  c->Type = "logical";
  c->Op = std::move(op);
  c->Children = std::move(children);
  return c;
}
inline ast::ConditionPtr And(std::vector<ast::ConditionPtr> c) { return Logic("AND", std::move(c)); }
inline ast::ConditionPtr Or(std::vector<ast::ConditionPtr> c) { return Logic("OR", std::move(c)); }
inline ast::ConditionPtr Not(ast::ConditionPtr c) { return Logic("NOT", {std::move(c)}); }

// A null filter stands for a query without conditions. Tests set Select, Sort, Limit and Offset on
// the returned object.
inline ast::Query Query(std::string entity, ast::ConditionPtr filter = nullptr) {
  ast::Query q;
  q.Version = "1.0";
  q.Entity = std::move(entity);
  q.Filter = std::move(filter);
  return q;
}

// A loaded configuration; the test fails at once when the document does not
// load, since every later expectation would be meaningless.
inline std::shared_ptr<const config::Config> LoadConfig(std::string_view doc) {
  auto cfg = config::ParseConfig(doc);
  if (!cfg) {
    // ADD_FAILURE marks the test failed but does not end it, and the fatal macros cannot be used
    // in a function that returns a value. The empty config returned next keeps the caller's
    // dereference valid.
    ADD_FAILURE() << "config does not load: " << cfg.error().message();
    return std::make_shared<config::Config>();
  }
  return *cfg;
}

}  // namespace palimbra::gentest

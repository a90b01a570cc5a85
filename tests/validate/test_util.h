// Builders shared by the validation and policy tests: configurations and
// query trees from JSON text, and compact renderings of findings.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "config/load.h"
#include "config/records.h"
#include "json/decode.h"
#include "json/reader.h"

namespace palimbra::testutil {

// Loads a configuration document; a test that feeds a bad one fails loudly.
inline std::shared_ptr<const config::Config> Cfg(std::string_view doc) {
  auto c = config::ParseConfig(doc);
  if (!c) {
    ADD_FAILURE() << "config did not load: " << c.error().message();
    return std::make_shared<const config::Config>();
  }
  return *c;
}

// Decodes a query tree the way requests carry it.
inline ast::Query Query(std::string_view doc) {
  ast::Query q;
  auto v = json::Parse(doc);
  if (!v) {
    ADD_FAILURE() << "query JSON: " << v.error().message();
    return q;
  }
  json::Decoder d(true);
  ast::DecodeQuery(d, *v, q);
  if (!d.ok()) ADD_FAILURE() << "query decode: " << d.error()->message();
  return q;
}

inline ast::ConditionPtr Condition(std::string_view doc) {
  ast::ConditionPtr c;
  auto v = json::Parse(doc);
  if (!v) {
    ADD_FAILURE() << "condition JSON: " << v.error().message();
    return c;
  }
  json::Decoder d(true);
  ast::DecodeCondition(d, *v, c);
  if (!d.ok()) ADD_FAILURE() << "condition decode: " << d.error()->message();
  return c;
}

inline ast::Value Value(std::string_view doc) {
  ast::Value out;
  auto v = json::Parse(doc);
  if (!v) {
    ADD_FAILURE() << "value JSON: " << v.error().message();
    return out;
  }
  json::Decoder d(true);
  ast::DecodeValue(d, *v, out);
  if (!d.ok()) ADD_FAILURE() << "value decode: " << d.error()->message();
  return out;
}

// A comparison on `field` with `op` and the value object `value` (JSON text,
// or empty for none).
inline std::string Cmp(std::string_view field, std::string_view op, std::string_view value = "") {
  if (value.empty()) {
    return fmt::format(R"({{"type":"comparison","field":"{}","operator":"{}"}})", field, op);
  }
  return fmt::format(R"({{"type":"comparison","field":"{}","operator":"{}","value":{}}})", field, op, value);
}

}  // namespace palimbra::testutil

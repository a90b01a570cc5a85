// The JSON Schema of the query trees one configuration allows, for model
// endpoints that decode under a schema (strict structured outputs, a forced
// tool call). The schema narrows what a model can write; it replaces no
// check: every reply is still parsed, validated and policed.
//
// The schema stays inside the documented limits of strict schemas. A
// configuration too large for them gets a coarser schema, one step at a
// time, and the steps taken are named so the caller can report them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "json/value.h"

namespace palimbra::constrain {

// The name the schema travels under (response_format.json_schema.name, the
// forced tool's name).
inline constexpr std::string_view kSchemaName = "query_tree";
// The description of the forced tool.
inline constexpr std::string_view kToolDescription =
    "Answer with the query tree for the request, or decline by setting unsupported to the reason.";

// The coarsening steps, in the order they are taken; each keeps the ones
// before it.
// Fields are no longer paired with their own operators and value shapes.
inline constexpr std::string_view kStepOperatorPairing = "operator_pairing";
// Values are no longer typed per kind, except the enum kind.
inline constexpr std::string_view kStepValueKinds = "value_kinds";
// Enum fields' lists of allowed values are dropped.
inline constexpr std::string_view kStepEnumValues = "enum_values";
// Field names (and the entity) are no longer listed: any text is accepted.
inline constexpr std::string_view kStepFieldNames = "field_names";

// Limits of strict schemas as the endpoints document them.
struct Limits {
  size_t MaxProperties = 5000;  // object properties in all
  size_t MaxNesting = 10;       // levels of nested objects
  size_t MaxEnumValues = 1000;  // enum values in all
  // Characters of property names, definition names, enum and const values.
  size_t MaxNameChars = 120000;
  // One enum of more than LargeEnum values may hold at most this many
  // characters of values.
  size_t LargeEnum = 250;
  size_t MaxLargeEnumChars = 15000;
};

// What a schema spends of each limit.
struct Measure {
  size_t Properties = 0;
  size_t Nesting = 0;
  size_t EnumValues = 0;
  size_t NameChars = 0;
  size_t LargestEnumChars = 0;  // of the enums above Limits::LargeEnum values
};

Measure MeasureSchema(const json::Value& schema, const Limits& limits = {});
bool Within(const Measure& m, const Limits& limits = {});

struct Schema {
  json::Value Doc;
  // The steps taken to fit the limits, in order; empty for the full schema.
  std::vector<std::string> Degraded;
};

// The schema for `cfg`: the finest one within `limits`. Never fails.
Schema Build(const config::Config& cfg, const Limits& limits = {});

}  // namespace palimbra::constrain

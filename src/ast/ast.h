// The query tree shared by every subsystem: callers send it, the model
// writes it, validation checks it, scope application extends it, generators
// turn it into back-end queries and the explanation renders it.
//
// Vocabulary fields keep the words as written: trees come from callers and
// models, and validation must be able to see and name a wrong word
// ("unknown operator \"eq\""). The operator also carries the Operator it
// names (see operators.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ast/condition_words.h"
#include "ast/operators.h"
#include "ast/sort_direction.h"
#include "ast/value_kind.h"
#include "json/decode.h"
#include "json/value.h"
#include "json/writer.h"
#include "mem/name_list.h"
#include "text/time.h"

namespace palimbra::ast {

// The tree version this build understands; an empty version is taken as it.
inline constexpr std::string_view supportedASTVersion = "1.0";

// Relative-date units, in the order messages list them.
inline constexpr std::array<std::string_view, 6> RelativeUnits = {"minute", "hour", "day", "week", "month", "year"};

// The largest magnitude of a relative-date amount, either direction.
// Validation refuses larger amounts, generation and the reply schema hold
// to the same bound.
inline constexpr int64_t kMaxRelativeAmount = 1'000'000;

// A typed operand. `V` holds the payload as a generic JSON value (numbers are
// doubles, objects are maps) or is absent.
struct Value {
  ValueKindText Kind;
  std::optional<json::Value> V;
  std::string Unit;    // relative_date only
  int64_t Amount = 0;  // relative_date only; negative is the past

  // Each returns the payload and whether it had that type; a payload of
  // another type gives the type's zero value and false.
  std::pair<std::string, bool> AsString() const;
  std::pair<double, bool> AsFloat() const;
  std::pair<bool, bool> AsBool() const;
  std::pair<std::vector<json::Value>, bool> AsSlice() const;
};

struct Condition;
// Nodes are immutable once built and may be shared between trees; a null
// pointer stands for a JSON null child, which validation reports.
using ConditionPtr = std::shared_ptr<const Condition>;

struct Condition {
  CondTypeText Type;
  LogicalOpText Op;
  std::vector<ConditionPtr> Children;
  std::string Field;
  OperatorText Operator;
  std::optional<ast::Value> Value;
  bool Scoped = false;  // added by scope application; never in JSON

  Condition() = default;
  Condition(const Condition&) = default;
  Condition(Condition&&) = default;
  Condition& operator=(const Condition&) = default;
  Condition& operator=(Condition&&) = default;
  // Releases a deep chain of sole-owned descendants in a loop: one nested
  // destructor per level would let a deep tree overflow the call stack.
  ~Condition();
};

// The select list of a tree. A request can carry a million names in it;
// requests are at most 32 MiB, well inside what the list can hold.
using NameList = mem::NameList;

struct SortSpec {
  std::string Field;
  SortDirectionText Dir;
};

struct Query {
  std::string Version;
  std::string Entity;
  NameList Select;
  ConditionPtr Filter;
  std::vector<SortSpec> Sort;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;
};

bool IsRelativeUnit(std::string_view unit);

// The one date reader: RFC 3339 with a zone, then a local date-time taken as
// UTC, then a date alone at midnight UTC. nullopt when none parses.
std::optional<text::Instant> ParseDate(std::string_view s);
bool IsDateString(std::string_view s);

// JSON form. Records are read strictly (through the decoder's mode); value
// objects always leniently. A tree is read out of a document its caller
// gives up (see json/decode.h): its strings are moved into the tree, not
// copied, and `v` is left holding empty ones.
void DecodeQuery(json::Decoder& d, json::Value& v, Query& out);
void DecodeCondition(json::Decoder& d, json::Value& v, ConditionPtr& out);
void DecodeValue(json::Decoder& d, const json::Value& v, Value& out);
// The same out of a document given up: a packed list is taken over.
void DecodeValue(json::Decoder& d, json::Value& v, Value& out);
// A generic payload: numbers become doubles (an out-of-range literal fails),
// objects become maps.
failure::Result<json::Value> GenericValue(const json::Value& v);
// The same taking `v` over where it is kept as it is (a packed list).
failure::Result<json::Value> GenericValue(json::Value&& v);

json::Value ToJSON(const Query& q);
json::Value ToJSON(const Condition& c);
json::Value ToJSON(const Value& v);
// The document ToJSON(v) gives, written out without being built: for the
// values of many scope entries written one after another. Fails only for a
// number JSON cannot hold.
failure::Status WriteJSON(json::Writer& w, const Value& v);
// Writes the text of ToJSON(q) without building that document: a response
// writes its tree once and drops it. Fails only as the writer does, for a
// payload JSON cannot hold or an output that stopped taking text.
failure::Status WriteJSON(json::Writer& w, const Query& q);

}  // namespace palimbra::ast

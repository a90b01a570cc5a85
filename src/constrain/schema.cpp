/*
 * Turns one configuration into a JSON Schema that bounds the query trees a model may write. Build
 * constructs a builder for one level at a time, finest first, and keeps the first document whose
 * measure fits, or else the coarsest one. The constructor reduces the configuration to
 * fieldShapes; Root turns those into comparison alternatives and puts them, with the logical node,
 * in one recursive definition that the filter refers to. walk then reads the finished document and
 * adds up what it spends. The builder refers to the configuration and its shapes point into it, so
 * the configuration must outlive the builder.
 */
#include "constrain/schema.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "ast/ast.h"
#include "ast/operators.h"
#include "config/accessors.h"
#include "json/writer.h"

namespace palimbra::constrain {

namespace {

using json::Value;

// How coarse the schema is: each level takes one more step.
enum Level : int { kFull = 0, kNoPairing = 1, kNoValueKinds = 2, kNoEnumValues = 3, kNoFieldNames = 4 };

// Indexed by the level being left, so entry 0 names the step from kFull to kNoPairing. The order
// has to match Level, and the last level has no entry because nothing follows it.
constexpr std::array<std::string_view, 4> kSteps = {kStepOperatorPairing, kStepValueKinds, kStepEnumValues,
                                                    kStepFieldNames};

Value str(std::string_view s) { return Value::String(std::string(s)); }

Value typed(std::string_view t) {
  Value o = Value::Object();
  o.Add("type", str(t));
  return o;
}

// A scalar type or null: the strict form of an optional scalar.
Value typedOrNull(std::string_view t) {
  Value o = Value::Object();
  o.Add("type", Value::Array({str(t), str("null")}));
  return o;
}

// Repeats are dropped: a configuration may list an enum value twice, and
// strict schemas want each once.
Value enumOf(const std::vector<std::string>& values) {
  Value o = typed("string");
  Value list = Value::Array();
  std::set<std::string_view> seen;
  for (const std::string& v : values) {
    if (seen.insert(v).second) list.Push(str(v));
  }
  o.Add("enum", std::move(list));
  return o;
}

Value enumWords(std::initializer_list<std::string_view> values) {
  std::vector<std::string> v(values.begin(), values.end());
  return enumOf(v);
}

// Every member required and nothing else allowed: what strict mode demands.
Value object(std::vector<std::pair<std::string, Value>> props) {
  Value o = typed("object");
  Value p = Value::Object();
  Value req = Value::Array();
  // One pass fills both members, so `required` names exactly the keys of `properties`. A member
  // that is optional in the tree therefore has to accept null instead of being absent.
  for (auto& [k, v] : props) {
    req.Push(str(k));
    p.Add(k, std::move(v));
  }
  o.Add("properties", std::move(p));
  o.Add("required", std::move(req));
  o.Add("additionalProperties", Value::Bool(false));
  return o;
}

Value anyOf(std::vector<Value> alternatives) {
  if (alternatives.size() == 1) return std::move(alternatives.front());
  Value o = Value::Object();
  o.Add("anyOf", Value::Array(std::move(alternatives)));
  return o;
}

Value orNull(Value s) { return anyOf({std::move(s), typed("null")}); }

// A bound of zero or less is left out, so 0 means unbounded here; a cap of zero has to be added by
// the caller, as emptyList does.
Value arrayOf(Value items, int64_t minItems, int64_t maxItems) {
  Value o = typed("array");
  o.Add("items", std::move(items));
  if (minItems > 0) o.Add("minItems", Value::Int(minItems));
  if (maxItems > 0) o.Add("maxItems", Value::Int(maxItems));
  return o;
}

Value ref(std::string_view def) {
  Value o = Value::Object();
  o.Add("$ref", str("#/$defs/" + std::string(def)));
  return o;
}

std::string text(const Value& v) {
  auto s = json::Encode(v);
  return s ? *s : std::string();
}

// The operand shapes, as validation reads them.
enum class OpClass : int { Null = 0, Scalar = 1, List = 2, Range = 3 };
// Sizes the arrays indexed by OpClass and bounds the loops over them, so it must stay one above
// the last enumerator.
constexpr int kClasses = 4;

// The order of the tests decides: a null test wins over the rest, and an operator flagged both
// Range and List counts as Range, which fixes its operand at two elements.
OpClass classOf(ast::Operator op) {
  const ast::OperatorInfo& i = ast::Info(op);
  if (i.NullTest) return OpClass::Null;
  if (i.Range) return OpClass::Range;
  if (i.List) return OpClass::List;
  return OpClass::Scalar;
}

// One filterable field as the schema sees it: its value kind and the
// operators a valid comparison on it can use, by operand shape.
struct fieldShape {
  const config::Field* field;
  std::string_view kind;
  std::array<std::vector<ast::Operator>, kClasses> ops;
};

bool carriesPayload(std::string_view kind) {
  return kind == ast::kString || kind == ast::kEnum || kind == ast::kNumber || kind == ast::kBoolean ||
         kind == ast::kDate;
}

// Returns nullopt for a field no filter may touch. A field whose operators are all ruled out still
// gets a shape, with empty lists, which paired and unpaired pass over.
std::optional<fieldShape> shapeOf(const config::Config& cfg, const config::Field& f) {
  if (!config::EffectiveQueryable(f) || !config::EffectiveFilterable(f)) return std::nullopt;
  fieldShape s{&f, config::ScalarTypeOf(f), {}};
  const std::string_view type = f.Type.str();
  const bool textType = type == ast::kString || type == ast::kEnum;
  const config::Policy& p = cfg.Policy;
  std::vector<bool> seen(ast::kOperators.size(), false);
  for (const std::string& word : config::EffectiveOperators(f)) {
    std::optional<ast::Operator> op = ast::ParseOperator(word);
    if (!op || seen[static_cast<size_t>(*op)]) continue;
    seen[static_cast<size_t>(*op)] = true;
    if (textType && config::IsTextSearchOperator(word) && !config::EffectiveSearchable(f)) continue;
    if (*op == ast::Operator::Regex) {
      // The deny list is tested first and so wins over the allow list. An empty allow list
      // restricts nothing; a filled one admits only the fields it names.
      if (std::find(p.DenyRegexOn.begin(), p.DenyRegexOn.end(), f.Name) != p.DenyRegexOn.end()) continue;
      if (!p.AllowRegexOn.empty() &&
          std::find(p.AllowRegexOn.begin(), p.AllowRegexOn.end(), f.Name) == p.AllowRegexOn.end()) {
        continue;
      }
    }
    OpClass c = classOf(*op);
    // No value passes the value checks (a kind without payloads, an enum
    // without values): only the null tests remain.
    if (c != OpClass::Null && !carriesPayload(s.kind)) continue;
    if (c != OpClass::Null && s.kind == ast::kEnum && f.Extra->Values.empty()) continue;
    // A range of two cannot fit a list limit of one.
    if (c == OpClass::Range && config::EffectiveMaxListLength(p) == 1) continue;
    s.ops[static_cast<int>(c)].push_back(*op);
  }
  return s;
}

class builder {
 public:
  builder(const config::Config& cfg, int level) : cfg_(cfg), level_(level) {
    for (const config::Field& f : cfg.Fields) {
      if (auto s = shapeOf(cfg, f)) shapes_.push_back(std::move(*s));
    }
  }

  Value Root() {
    std::vector<std::pair<std::string, Value>> props;
    props.emplace_back("version", enumWords({ast::supportedASTVersion}));
    props.emplace_back("entity", level_ >= kNoFieldNames ? typed("string") : enumWords({cfg_.Entity}));
    props.emplace_back("select", selectShape());
    // Needed before the filter member: without any comparison the filter can only be null, and no
    // reference to an undefined node is written.
    std::vector<Value> variants = comparisons();
    props.emplace_back("filter", variants.empty() ? typed("null") : orNull(ref("node")));
    props.emplace_back("sort", sortShape());
    Value limit = typedOrNull("integer");
    // `minimum` and `maximum` constrain numbers only, so null still passes. A MaxLimit of zero or
    // less leaves the upper end open.
    limit.Add("minimum", Value::Int(0));
    if (cfg_.Defaults.MaxLimit > 0) limit.Add("maximum", Value::Int(cfg_.Defaults.MaxLimit));
    props.emplace_back("limit", std::move(limit));
    Value offset = typedOrNull("integer");
    offset.Add("minimum", Value::Int(0));
    props.emplace_back("offset", std::move(offset));
    // The decline the system prompt offers must stay writable.
    props.emplace_back("unsupported", typedOrNull("string"));
    Value root = object(std::move(props));
    if (!variants.empty()) {
      Value defs = Value::Object();
      // The logical node joins the alternatives only when a comparison exists, since its children
      // would otherwise have no leaf to end on. $defs is added after object() has run, so it is
      // not listed as a required member.
      variants.insert(variants.begin(), logical());
      Value node = Value::Object();
      node.Add("anyOf", Value::Array(std::move(variants)));
      defs.Add("node", std::move(node));
      root.Add("$defs", std::move(defs));
    }
    return root;
  }

 private:
  Value names(const std::vector<std::string>& list) const {
    return level_ >= kNoFieldNames ? typed("string") : enumOf(list);
  }

  Value selectShape() const {
    std::vector<std::string> list;
    for (const config::Field& f : cfg_.Fields) {
      if (config::EffectiveQueryable(f) && config::EffectiveReturnable(f)) list.push_back(f.Name);
    }
    if (list.empty()) return orNull(emptyList());
    return orNull(arrayOf(names(list), 0, 0));
  }

  // An empty list asks for nothing, as null does; it stays writable when no
  // field may appear in it.
  static Value emptyList() {
    Value o = arrayOf(typed("null"), 0, 0);
    o.Add("maxItems", Value::Int(0));
    return o;
  }

  Value sortShape() const {
    std::vector<std::string> list;
    for (const config::Field& f : cfg_.Fields) {
      if (config::EffectiveQueryable(f) && config::EffectiveSortable(f)) list.push_back(f.Name);
    }
    if (list.empty()) return orNull(emptyList());
    Value key = object({{"field", names(list)}, {"dir", enumWords({"ASC", "DESC"})}});
    return orNull(arrayOf(std::move(key), 0, 0));
  }

  Value logical() const {
    return object({{"type", enumWords({ast::kLogical})},
                   {"op", enumWords({ast::kAnd, ast::kOr, ast::kNot})},
                   {"children", arrayOf(ref("node"), 1, 0)}});
  }

  // The payload of one value of `kind`: the enum field's own values, or the
  // union of every enum field's values when fields are no longer paired.
  Value payload(std::string_view kind, const std::vector<std::string>& values) const {
    if (kind == ast::kEnum) return level_ >= kNoEnumValues ? typed("string") : enumOf(values);
    if (kind == ast::kNumber) return typed("number");
    if (kind == ast::kBoolean) return typed("boolean");
    return typed("string");  // string and date texts
  }

  static Value relativeDate() {
    std::vector<std::string> units(ast::RelativeUnits.begin(), ast::RelativeUnits.end());
    Value amount = typed("integer");
    amount.Add("minimum", Value::Int(-ast::kMaxRelativeAmount));
    amount.Add("maximum", Value::Int(ast::kMaxRelativeAmount));
    return object({{"kind", enumWords({ast::kRelativeDate})}, {"unit", enumOf(units)}, {"amount", std::move(amount)}});
  }

  Value valueShape(OpClass c, std::string_view kind, const std::vector<std::string>& values) const {
    const int64_t maxList = config::EffectiveMaxListLength(cfg_.Policy);
    switch (c) {
      case OpClass::Null:
        return typed("null");
      case OpClass::Scalar: {
        Value v = object({{"kind", enumWords({kind})}, {"v", payload(kind, values)}});
        if (kind == ast::kDate) return anyOf({std::move(v), relativeDate()});
        return v;
      }
      case OpClass::List:
        return object({{"kind", enumWords({ast::kArray})}, {"v", arrayOf(payload(kind, values), 1, maxList)}});
      case OpClass::Range:
        return object({{"kind", enumWords({ast::kArray})}, {"v", arrayOf(payload(kind, values), 2, 2)}});
    }
    return typed("null");
  }

  static std::vector<std::string> words(const std::vector<ast::Operator>& ops) {
    std::vector<std::string> out;
    for (ast::Operator op : ops) out.emplace_back(ast::Word(op));
    return out;
  }

  static Value comparison(Value fields, const std::vector<ast::Operator>& ops, Value value) {
    return object({{"type", enumWords({ast::kComparison})},
                   {"field", std::move(fields)},
                   {"operator", enumOf(words(ops))},
                   {"value", std::move(value)}});
  }

  std::vector<Value> comparisons() const {
    if (level_ == kFull) return paired();
    return unpaired();
  }

  // One alternative per set of fields that share operators and value shape,
  // so a configuration of many alike fields names each field few times.
  std::vector<Value> paired() const {
    struct group {
      std::vector<std::string> fields;
      std::vector<ast::Operator> ops;
      Value value;
    };
    std::vector<group> groups;
    std::map<std::string, size_t> byKey;
    // A field joins one group per operand shape it has operators for, so a field with null tests,
    // scalar and list operators is named in three alternatives.
    for (const fieldShape& s : shapes_) {
      const std::vector<std::string> none;
      const std::vector<std::string>& values = s.field->Extra->Values;
      for (int c = 0; c < kClasses; ++c) {
        if (s.ops[c].empty()) continue;
        Value value = valueShape(static_cast<OpClass>(c), s.kind, s.kind == ast::kEnum ? values : none);
        // The key is the encoded value shape followed by the operator words in the field's own
        // order. Two string fields with the same two scalar operators share a group, but the same
        // two in reverse order make a second one. It is taken before the value is moved away.
        std::string key = text(value);
        for (ast::Operator op : s.ops[c]) key += "|" + std::string(ast::Word(op));
        // groups.size() is the index the push_back below will fill, so a new key maps to its own
        // group. For a known key emplace changes nothing, and it->second leads to the earlier
        // group.
        auto [it, fresh] = byKey.emplace(std::move(key), groups.size());
        if (fresh) groups.push_back(group{{}, s.ops[c], std::move(value)});
        groups[it->second].fields.push_back(s.field->Name);
      }
    }
    std::vector<Value> out;
    for (group& g : groups) out.push_back(comparison(names(g.fields), g.ops, std::move(g.value)));
    return out;
  }

  // One alternative for every field: any of the operators some field
  // allows, with any of the value shapes some field takes.
  std::vector<Value> unpaired() const {
    // Merges all shapes into flat sets, which loses which field allows what: if one field takes
    // only a scalar operator and another only a list operator, the result accepts either operator
    // on either field.
    std::vector<std::string> fields;
    std::array<bool, ast::kOperators.size()> used{};
    std::array<bool, kClasses> classes{};
    std::vector<std::string_view> kinds;  // value kinds with a payload, first-seen order
    std::vector<std::string> enumValues;
    std::set<std::string> seenValues;
    for (const fieldShape& s : shapes_) {
      bool any = false;
      for (int c = 0; c < kClasses; ++c) {
        for (ast::Operator op : s.ops[c]) {
          used[static_cast<size_t>(op)] = true;
          classes[c] = true;
          any = true;
          // Null tests add no kind, so a field left with nothing else does not bring its payload
          // shape into the union.
          if (c != static_cast<int>(OpClass::Null) && std::find(kinds.begin(), kinds.end(), s.kind) == kinds.end()) {
            kinds.push_back(s.kind);
          }
        }
      }
      if (!any) continue;
      fields.push_back(s.field->Name);
      if (s.kind == ast::kEnum) {
        for (const std::string& v : s.field->Extra->Values) {
          if (seenValues.insert(v).second) enumValues.push_back(v);
        }
      }
    }
    if (fields.empty()) return {};
    std::vector<ast::Operator> ops;
    for (const ast::OperatorInfo& i : ast::kOperators) {
      if (used[static_cast<size_t>(i.Operator)]) ops.push_back(i.Operator);
    }
    std::vector<Value> values;
    if (classes[static_cast<int>(OpClass::Null)]) values.push_back(typed("null"));
    // Crosses each used class with each kind: one field with scalar number operators and one with
    // list string operators give four shapes, scalar and list for both kinds. The loop starts at 1
    // because the null class was added above, and `seen` drops shapes that encode alike.
    if (level_ == kNoPairing) {
      std::map<std::string, bool> seen;
      for (int c = 1; c < kClasses; ++c) {
        if (!classes[c]) continue;
        for (std::string_view kind : kinds) {
          Value v = valueShape(static_cast<OpClass>(c), kind, enumValues);
          if (seen.emplace(text(v), true).second) values.push_back(std::move(v));
        }
      }
    } else if (!kinds.empty()) {
      values.push_back(genericValue(!enumValues.empty() && level_ < kNoEnumValues, enumValues));
    }
    // The alternatives are never empty here: each kept field has an operator, which marks either
    // the null class or a kind with a payload.
    return {comparison(names(fields), ops, anyOf(std::move(values)))};
  }

  // Any value of any kind, with only the enum kind still held to its
  // values while those are listed.
  Value genericValue(bool enumShape, const std::vector<std::string>& enumValues) const {
    std::vector<std::string> kinds = {std::string(ast::kString),  std::string(ast::kNumber),
                                      std::string(ast::kBoolean), std::string(ast::kDate),
                                      std::string(ast::kArray),   std::string(ast::kRelativeDate)};
    // While the enum kind has its own alternative, it must stay out of the general list, or any
    // text could pass as an enum value there.
    if (!enumShape) kinds.insert(kinds.begin() + 1, std::string(ast::kEnum));
    Value scalar = Value::Object();
    scalar.Add("type", Value::Array({str("string"), str("number"), str("boolean"), str("null")}));
    Value element = Value::Object();
    element.Add("type", Value::Array({str("string"), str("number"), str("boolean")}));
    // All members are required, so the ones a kind does not use are written as null: unit and
    // amount for a number, v for a relative date. That is why the scalar admits null but a list
    // element does not.
    Value any = object({{"kind", enumOf(kinds)},
                        {"v", anyOf({std::move(scalar), arrayOf(std::move(element), 0, 0)})},
                        {"unit", typedOrNull("string")},
                        {"amount", typedOrNull("integer")}});
    if (!enumShape) return any;
    return anyOf({object({{"kind", enumWords({ast::kEnum})}, {"v", enumOf(enumValues)}}), std::move(any)});
  }

  const config::Config& cfg_;
  int level_;
  std::vector<fieldShape> shapes_;
};

// Depth grows only at a schema with properties; arrays and alternatives pass it on unchanged. The
// sort key object sits inside the root object, so it is at level 2. A $ref is not followed, which
// keeps the recursive node from looping and counts each definition once.
void walk(const Value& s, size_t depth, Measure& m, const Limits& limits) {
  if (!s.IsObject()) return;
  size_t d = depth;
  if (const Value* props = s.Find("properties"); props != nullptr && props->IsObject()) {
    d = depth + 1;
    m.Nesting = std::max(m.Nesting, d);
    m.Properties += props->size();
    for (const json::Member& p : props->members()) {
      m.NameChars += p.first.size();
      walk(p.second, d, m, limits);
    }
  }
  if (const Value* e = s.Find("enum"); e != nullptr && e->IsArray()) {
    size_t chars = 0;
    for (const Value& v : e->items()) chars += v.IsString() ? v.str().size() : text(v).size();
    m.EnumValues += e->size();
    m.NameChars += chars;
    // Strictly more than LargeEnum values are needed: with the default of 250, an enum of 250 is
    // ignored here and one of 251 counts.
    if (e->size() > limits.LargeEnum) m.LargestEnumChars = std::max(m.LargestEnumChars, chars);
  }
  if (const Value* c = s.Find("const"); c != nullptr) {
    m.NameChars += c->IsString() ? c->str().size() : text(*c).size();
  }
  if (const Value* items = s.Find("items"); items != nullptr) walk(*items, d, m, limits);
  if (const Value* alts = s.Find("anyOf"); alts != nullptr && alts->IsArray()) {
    for (const Value& a : alts->items()) walk(a, d, m, limits);
  }
  if (const Value* defs = s.Find("$defs"); defs != nullptr && defs->IsObject()) {
    for (const json::Member& def : defs->members()) {
      m.NameChars += def.first.size();
      walk(def.second, 0, m, limits);
    }
  }
}

}  // namespace

Measure MeasureSchema(const json::Value& schema, const Limits& limits) {
  Measure m;
  walk(schema, 0, m, limits);
  return m;
}

// Limits are inclusive. The measure has to come from the same limits, because LargeEnum was
// already applied while walking.
bool Within(const Measure& m, const Limits& limits) {
  return m.Properties <= limits.MaxProperties && m.Nesting <= limits.MaxNesting &&
         m.EnumValues <= limits.MaxEnumValues && m.NameChars <= limits.MaxNameChars &&
         m.LargestEnumChars <= limits.MaxLargeEnumChars;
}

Schema Build(const config::Config& cfg, const Limits& limits) {
  Schema out;
  // The loop has no bound of its own: the coarsest level is accepted even if it exceeds the
  // limits, which ends it and keeps the index into kSteps within its four entries. A document that
  // first fits at kNoValueKinds reports operator_pairing and value_kinds.
  for (int level = kFull;; ++level) {
    Value doc = builder(cfg, level).Root();
    if (level == kNoFieldNames || Within(MeasureSchema(doc, limits), limits)) {
      out.Doc = std::move(doc);
      return out;
    }
    out.Degraded.emplace_back(kSteps[static_cast<size_t>(level)]);
  }
}

}  // namespace palimbra::constrain

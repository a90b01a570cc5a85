#include "ast/ast.h"

#include <fmt/format.h>

#include <cmath>

namespace palimbra::ast {

std::pair<std::string, bool> Value::AsString() const {
  if (V && V->is_string()) return {V->str(), true};
  return {std::string(), false};
}

std::pair<double, bool> Value::AsFloat() const {
  if (V && V->is_number()) return {V->as_double(), true};
  return {0.0, false};
}

std::pair<bool, bool> Value::AsBool() const {
  if (V && V->is_bool()) return {V->as_bool(), true};
  return {false, false};
}

std::pair<std::vector<json::Value>, bool> Value::AsSlice() const {
  if (V && V->is_array()) return {V->items(), true};
  return {std::vector<json::Value>(), false};
}

bool IsRelativeUnit(std::string_view unit) {
  for (std::string_view u : RelativeUnits) {
    if (u == unit) return true;
  }
  return false;
}

std::optional<text::Instant> ParseDate(std::string_view s) {
  if (auto t = text::ParseRFC3339(s)) return t;
  if (auto t = text::ParseLocalDateTime(s)) return t;
  return text::ParseDateOnly(s);
}

bool IsDateString(std::string_view s) { return ParseDate(s).has_value(); }

failure::Result<json::Value> GenericValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Number: {
      double d = v.as_double();
      if (!std::isfinite(d)) {
        json::TypeMismatch tm{"", "float64", "number " + v.literal()};
        return failure::Fail(
            failure::Errorf("json: cannot unmarshal {} into value of type float64", tm.got).WithPayload(std::move(tm)));
      }
      return json::Value::Number(d);
    }
    case json::Kind::Array: {
      json::Value out = json::Value::Array();
      out.items().reserve(v.items().size());
      for (const json::Value& item : v.items()) {
        auto g = GenericValue(item);
        if (!g) return g;
        out.Push(std::move(*g));
      }
      return out;
    }
    case json::Kind::Object: {
      json::Value out = json::Value::Map();
      for (const json::Member& m : v.members()) {
        auto g = GenericValue(m.second);
        if (!g) return g;
        out.Set(m.first, std::move(*g));
      }
      return out;
    }
    default:
      return v;
  }
}

namespace {
// Problems inside a value object are reported at the object's own path, the
// way a value that decodes itself reports to its surrounding document.
void Relocate(json::Decoder& d, const failure::Error& e) {
  const auto* tm = e.As<json::TypeMismatch>();
  if (tm == nullptr) return d.Fail(e);
  d.Fail(failure::Errorf("json: cannot unmarshal {} into field {} of type {}", tm->got, d.path(), tm->want)
             .WithPayload(json::TypeMismatch{d.path(), tm->want, tm->got}));
}
}  // namespace

void DecodeValue(json::Decoder& d, const json::Value& v, Value& out) {
  if (v.is_null()) return;
  // Value objects are read leniently wherever they appear: models add notes.
  json::Decoder inner(false);
  const json::Value* payload = nullptr;
  bool saw_v = false;
  inner.Record(v, "Value",
               {{"kind", [&](json::Decoder& x, const json::Value& f) { x.String(f, out.Kind); }},
                {"v",
                 [&](json::Decoder&, const json::Value& f) {
                   saw_v = true;
                   payload = &f;
                 }},
                {"unit", [&](json::Decoder& x, const json::Value& f) { x.String(f, out.Unit); }},
                {"amount", [&](json::Decoder& x, const json::Value& f) { x.Int(f, out.Amount); }}});
  if (!inner.ok()) return Relocate(d, *inner.error());
  if (!saw_v || payload->is_null()) {
    out.V.reset();
    return;
  }
  auto g = GenericValue(*payload);
  if (!g) return Relocate(d, g.error());
  out.V = std::move(*g);
}

void DecodeCondition(json::Decoder& d, const json::Value& v, ConditionPtr& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  auto c = std::make_shared<Condition>();
  if (out) *c = *out;  // a repeated key decodes over the earlier node
  d.Record(v, "Condition",
           {{"type", [&](json::Decoder& x, const json::Value& f) { x.String(f, c->Type); }},
            {"op", [&](json::Decoder& x, const json::Value& f) { x.String(f, c->Op); }},
            {"children",
             [&](json::Decoder& x, const json::Value& f) {
               x.List(f, c->Children, [](json::Decoder& y, const json::Value& item, ConditionPtr& child) {
                 DecodeCondition(y, item, child);
               });
             }},
            {"field", [&](json::Decoder& x, const json::Value& f) { x.String(f, c->Field); }},
            {"operator",
             [&](json::Decoder& x, const json::Value& f) {
               std::string word = c->Operator.Text();
               x.String(f, word);
               c->Operator = std::move(word);
             }},
            {"value", [&](json::Decoder& x, const json::Value& f) {
               if (f.is_null()) {
                 c->Value.reset();
                 return;
               }
               if (!c->Value) c->Value.emplace();
               DecodeValue(x, f, *c->Value);
             }}});
  out = std::move(c);
}

void DecodeQuery(json::Decoder& d, const json::Value& v, Query& out) {
  d.Record(v, "Query",
           {{"version", [&](json::Decoder& x, const json::Value& f) { x.String(f, out.Version); }},
            {"entity", [&](json::Decoder& x, const json::Value& f) { x.String(f, out.Entity); }},
            {"select", [&](json::Decoder& x, const json::Value& f) { x.StringList(f, out.Select); }},
            {"filter", [&](json::Decoder& x, const json::Value& f) { DecodeCondition(x, f, out.Filter); }},
            {"sort",
             [&](json::Decoder& x, const json::Value& f) {
               x.List(f, out.Sort, [](json::Decoder& y, const json::Value& item, SortSpec& s) {
                 y.Record(item, "SortSpec",
                          {{"field", [&](json::Decoder& z, const json::Value& g) { z.String(g, s.Field); }},
                           {"dir", [&](json::Decoder& z, const json::Value& g) { z.String(g, s.Dir); }}});
               });
             }},
            {"limit", [&](json::Decoder& x, const json::Value& f) { x.OptInt(f, out.Limit); }},
            {"offset", [&](json::Decoder& x, const json::Value& f) { x.OptInt(f, out.Offset); }}});
}

json::Value ToJSON(const Value& v) {
  json::Value o = json::Value::Object();
  o.Add("kind", json::Value::String(v.Kind));
  if (v.Kind == kRelativeDate) {
    o.Add("unit", json::Value::String(v.Unit));
    o.Add("amount", json::Value::Int(v.Amount));
  } else {
    o.Add("v", v.V ? *v.V : json::Value());
  }
  return o;
}

json::Value ToJSON(const Condition& c) {
  json::Value o = json::Value::Object();
  o.Add("type", json::Value::String(c.Type));
  if (!c.Op.empty()) o.Add("op", json::Value::String(c.Op));
  if (!c.Children.empty()) {
    json::Value arr = json::Value::Array();
    for (const ConditionPtr& child : c.Children) arr.Push(child ? ToJSON(*child) : json::Value());
    o.Add("children", std::move(arr));
  }
  if (!c.Field.empty()) o.Add("field", json::Value::String(c.Field));
  if (!c.Operator.empty()) o.Add("operator", json::Value::String(c.Operator.Text()));
  if (c.Value) o.Add("value", ToJSON(*c.Value));
  return o;
}

json::Value ToJSON(const Query& q) {
  json::Value o = json::Value::Object();
  o.Add("version", json::Value::String(q.Version));
  o.Add("entity", json::Value::String(q.Entity));
  if (!q.Select.empty()) {
    json::Value arr = json::Value::Array();
    for (const auto& s : q.Select) arr.Push(json::Value::String(s));
    o.Add("select", std::move(arr));
  }
  if (q.Filter) o.Add("filter", ToJSON(*q.Filter));
  if (!q.Sort.empty()) {
    json::Value arr = json::Value::Array();
    for (const auto& s : q.Sort) {
      json::Value so = json::Value::Object();
      so.Add("field", json::Value::String(s.Field));
      so.Add("dir", json::Value::String(s.Dir));
      arr.Push(std::move(so));
    }
    o.Add("sort", std::move(arr));
  }
  if (q.Limit) o.Add("limit", json::Value::Int(*q.Limit));
  if (q.Offset) o.Add("offset", json::Value::Int(*q.Offset));
  return o;
}

}  // namespace palimbra::ast

#include "ast/ast.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>
#include <utility>

namespace palimbra::ast {

std::pair<std::string, bool> Value::AsString() const {
  if (V && V->IsString()) return {V->str(), true};
  return {std::string(), false};
}

std::pair<double, bool> Value::AsFloat() const {
  if (V && V->IsNumber()) return {V->AsDouble(), true};
  return {0.0, false};
}

std::pair<bool, bool> Value::AsBool() const {
  if (V && V->IsBool()) return {V->AsBool(), true};
  return {false, false};
}

std::pair<std::vector<json::Value>, bool> Value::AsSlice() const {
  if (V && V->IsArray()) {
    // Read through a cursor: a packed list stays packed in the tree.
    std::vector<json::Value> items(V->size());
    json::ItemCursor cursor(*V);
    for (json::Value& item : items) cursor.CopyNext(item);
    return {std::move(items), true};
  }
  return {std::vector<json::Value>(), false};
}

namespace {

// The work list of the outermost node being destroyed on this thread, or
// null when none is.
thread_local std::vector<ConditionPtr>* tlsDismantling = nullptr;

}  // namespace

Condition::~Condition() {
  if (Children.empty()) return;
  // A node owns its children, so its destructor may hand them over; only the
  // ones this node owns alone go, shared children merely lose an owner.
  // Inside an outer destruction they join the outer work list, which keeps
  // the depth of the stack flat however deep the tree is.
  auto handOver = [this](std::vector<ConditionPtr>& to) {
    for (ConditionPtr& c : Children) {
      if (c && c.use_count() == 1) to.push_back(std::move(c));
    }
  };
  if (tlsDismantling != nullptr) {
    handOver(*tlsDismantling);
    return;
  }
  std::vector<ConditionPtr> pending;
  handOver(pending);
  tlsDismantling = &pending;
  while (!pending.empty()) {
    ConditionPtr p = std::move(pending.back());
    pending.pop_back();
    p.reset();  // its destructor appends its own children to `pending`
  }
  tlsDismantling = nullptr;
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

namespace {
failure::Result<json::Value> genericScalar(const json::Value& v) {
  if (!v.IsNumber()) return v;
  double d = v.AsDouble();
  if (!std::isfinite(d)) {
    json::TypeMismatch tm{"", "float64", "number " + v.literal()};
    return failure::Fail(
        failure::Errorf("json: cannot unmarshal {} into value of type float64", tm.got).WithPayload(std::move(tm)));
  }
  return json::Value::Number(d);
}

// An array held packed has only scalars read from text. Its numbers keep
// their literal, which nothing downstream reads but to name a bad number, so
// the array is taken whole once every number is known to fit a double.
failure::Status checkPacked(const json::Value& v) {
  // A list of plain integers is finite throughout.
  if (v.PlainIntegerItems()) return {};
  // Items are seen where they lie: a whole number's literal is finite as
  // written, and only other literals are read.
  json::ItemCursor items(v);
  json::ItemView item;
  while (items.NextView(item)) {
    if (item.kind != json::Kind::Number || item.PlainInteger() || std::isfinite(item.Number())) continue;
    return failure::Fail(genericScalar(json::Value::NumberLiteral(std::string(item.text))).error());
  }
  return {};
}

failure::Result<json::Value> genericPacked(const json::Value& v) {
  if (auto st = checkPacked(v); !st) return failure::Fail(st.error());
  return v;
}
}  // namespace

failure::Result<json::Value> GenericValue(json::Value&& v) {
  if (!v.packed()) return GenericValue(std::as_const(v));
  if (auto st = checkPacked(v); !st) return failure::Fail(st.error());
  return std::move(v);
}

failure::Result<json::Value> GenericValue(const json::Value& v) {
  if (!v.IsArray() && !v.IsObject()) return genericScalar(v);
  if (v.packed()) return genericPacked(v);
  // Payloads nest as deep as the reader allows: an explicit stack, visiting
  // in document order so the first bad number is the one reported.
  struct Frame {
    const json::Value* src;
    json::Value out;
    size_t next = 0;
  };
  auto open = [](const json::Value& src) {
    Frame f{&src, src.IsArray() ? json::Value::Array() : json::Value::Map()};
    if (src.IsArray()) f.out.items().reserve(src.items().size());
    return f;
  };
  // Adds a converted element to the container being built, under the key of
  // the member just visited.
  auto attach = [](Frame& f, json::Value x) {
    if (f.src->IsArray()) {
      f.out.Push(std::move(x));
    } else {
      f.out.Set(f.src->members()[f.next - 1].first, std::move(x));
    }
  };
  std::vector<Frame> stack;
  stack.push_back(open(v));
  while (true) {
    Frame& f = stack.back();
    const size_t n = f.src->IsArray() ? f.src->items().size() : f.src->members().size();
    if (f.next == n) {
      json::Value done = std::move(f.out);
      stack.pop_back();
      if (stack.empty()) return done;
      attach(stack.back(), std::move(done));
      continue;
    }
    const size_t i = f.next++;
    const json::Value& child = f.src->IsArray() ? f.src->items()[i] : f.src->members()[i].second;
    if (child.packed()) {
      auto g = genericPacked(child);
      if (!g) return g;
      attach(f, std::move(*g));
      continue;
    }
    if (child.IsArray() || child.IsObject()) {
      stack.push_back(open(child));  // `f` may dangle from here on
      continue;
    }
    auto g = genericScalar(child);
    if (!g) return g;
    attach(f, std::move(*g));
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

namespace {
// A vocabulary word decodes like any text; the word it names is read once,
// when it is stored. A member that leaves the text alone (null) keeps it.
// `V` is json::Value in a tree's document, which is given up (see
// DecodeQuery), and const json::Value in a value object, which is read.
template <class V, class E>
void decodeWord(json::Decoder& d, V& f, WordText<E>& out) {
  std::string word = out.Text();
  d.String(f, word);
  out = std::move(word);
}
}  // namespace

namespace {
// `V` is const json::Value for a value object that is read, json::Value for
// one in a document given up, whose payload is then taken over: a list of a
// million ids is not copied to be kept.
template <class V>
void decodeValue(json::Decoder& d, V& v, Value& out) {
  if (v.IsNull()) return;
  // Value objects are read leniently wherever they appear: models add notes.
  json::Decoder inner(false);
  V* payload = nullptr;
  bool saw_v = false;
  inner.Record(v, "Value",
               {{"kind", [&](json::Decoder& x, V& f) { decodeWord(x, f, out.Kind); }},
                {"v",
                 [&](json::Decoder&, V& f) {
                   saw_v = true;
                   payload = &f;
                 }},
                {"unit", [&](json::Decoder& x, V& f) { x.String(f, out.Unit); }},
                {"amount", [&](json::Decoder& x, V& f) { x.Int(f, out.Amount); }}});
  if (!inner.ok()) return Relocate(d, *inner.error());
  if (!saw_v || payload->IsNull()) {
    out.V.reset();
    return;
  }
  auto g = [&] {
    if constexpr (std::is_const_v<V>) {
      return GenericValue(*payload);
    } else {
      return GenericValue(std::move(*payload));
    }
  }();
  if (!g) return Relocate(d, g.error());
  out.V = std::move(*g);
}
}  // namespace

void DecodeValue(json::Decoder& d, const json::Value& v, Value& out) { decodeValue(d, v, out); }
void DecodeValue(json::Decoder& d, json::Value& v, Value& out) { decodeValue(d, v, out); }

namespace {

// Key names of the Condition record, for matching only: decoding is done by
// the walk below.
const json::FieldSpec kConditionKeys[] = {{"type", {}},  {"op", {}},       {"children", {}},
                                          {"field", {}}, {"operator", {}}, {"value", {}}};

// One condition record being decoded: its members are visited in document
// order; while a "children" member is open, `list` and `item` say where in
// it the walk stands.
struct DecodeFrame {
  json::Value* src;
  std::shared_ptr<Condition> node;
  ConditionPtr* slot;
  size_t member = 0;
  json::Value* list = nullptr;
  std::optional<json::ItemTaker> items;  // over `list`
  size_t mark = 0;                       // path length before the open "children" key
};

// A node for `v` in `slot`, or nullptr when there is nothing to walk into.
// A repeated key decodes over the earlier node.
std::optional<DecodeFrame> openCondition(json::Decoder& d, json::Value& v, ConditionPtr& slot) {
  if (v.IsNull()) {
    slot.reset();
    return std::nullopt;
  }
  auto c = std::make_shared<Condition>();
  if (slot) *c = *slot;
  if (!v.IsObject()) {
    d.Mismatch("Condition", v);
    slot = std::move(c);
    return std::nullopt;
  }
  return DecodeFrame{.src = &v, .node = std::move(c), .slot = &slot, .items = std::nullopt};
}

// Decodes one member other than "children".
void decodeConditionMember(json::Decoder& d, std::string_view key, json::Value& f, Condition& c) {
  if (key == "type") return decodeWord(d, f, c.Type);
  if (key == "op") return decodeWord(d, f, c.Op);
  if (key == "field") return d.String(f, c.Field);
  if (key == "operator") return decodeWord(d, f, c.Operator);
  if (f.IsNull()) {
    c.Value.reset();
    return;
  }
  if (!c.Value) c.Value.emplace();
  DecodeValue(d, f, *c.Value);
}

}  // namespace

// Trees nest as deep as the reader allows, so the walk keeps its own stack
// of open records instead of recursing; it visits members in document order
// so that the first problem reported is the one a recursive descent would
// report, with the same path.
void DecodeCondition(json::Decoder& d, json::Value& v, ConditionPtr& out) {
  std::vector<DecodeFrame> stack;
  if (auto f = openCondition(d, v, out)) stack.push_back(std::move(*f));
  while (!stack.empty()) {
    DecodeFrame& f = stack.back();
    if (f.list != nullptr) {
      // Past the first problem nothing decoded is used; a hostile list of
      // millions of scalars stops at its first element.
      json::Value* next = d.ok() ? f.items->Next() : nullptr;
      if (next == nullptr) {
        f.list = nullptr;
        f.items.reset();
        d.Pop(f.mark);
        ++f.member;
        continue;
      }
      // A packed item is a scalar, so it never opens a frame that would
      // keep a pointer to the cursor's copy.
      json::Value& item = *next;
      ConditionPtr& child = f.node->Children.emplace_back();
      if (auto cf = openCondition(d, item, child)) stack.push_back(std::move(*cf));  // `f` may dangle now
      continue;
    }
    // Sized before members() is asked for: an empty record given up would
    // set up a container for it.
    if (f.member == f.src->size()) {
      *f.slot = std::move(f.node);
      stack.pop_back();
      continue;
    }
    auto& m = f.src->members()[f.member];
    const json::FieldSpec* key = json::MatchField(m.first, std::begin(kConditionKeys), std::end(kConditionKeys));
    if (key == nullptr) {
      if (d.strict()) d.Fail(failure::Errorf("json: unknown field \"{}\"", m.first));
      ++f.member;
      continue;
    }
    const size_t mark = d.Push(key->name);
    if (key->name != "children") {
      decodeConditionMember(d, key->name, m.second, *f.node);
      d.Pop(mark);
      ++f.member;
      continue;
    }
    // A list of conditions: null empties it, another type is a mismatch.
    if (m.second.IsArray()) {
      f.node->Children.clear();
      // Reserved in full, so that the slots handed to child frames stay put.
      // Packed items are scalars, which open no frames.
      if (!m.second.packed()) f.node->Children.reserve(m.second.size());
      f.list = &m.second;
      f.items.emplace(m.second);
      f.mark = mark;
      continue;
    }
    if (m.second.IsNull()) {
      f.node->Children.clear();
    } else {
      d.Mismatch("array", m.second);
    }
    d.Pop(mark);
    ++f.member;
  }
}

// As Decoder::StringList does for a vector of strings: null empties the
// list, and an item that is not a string is reported and kept as "".
void DecodeNames(json::Decoder& d, json::Value& v, NameList& out) {
  if (v.IsNull()) {
    out.clear();
    return;
  }
  if (!v.IsArray()) return d.Mismatch("array", v);
  out.clear();
  out.reserve(v.size());
  json::ItemTaker items(v);
  std::string name;
  while (json::Value* item = items.Next()) {
    name.clear();
    d.String(*item, name);
    out.push_back(name);
  }
}

void DecodeQuery(json::Decoder& d, json::Value& v, Query& out) {
  d.Record(v, "Query",
           {{"version", [&](json::Decoder& x, json::Value& f) { x.String(f, out.Version); }},
            {"entity", [&](json::Decoder& x, json::Value& f) { x.String(f, out.Entity); }},
            {"select", [&](json::Decoder& x, json::Value& f) { DecodeNames(x, f, out.Select); }},
            {"filter", [&](json::Decoder& x, json::Value& f) { DecodeCondition(x, f, out.Filter); }},
            {"sort",
             [&](json::Decoder& x, json::Value& f) {
               x.List(f, out.Sort, [](json::Decoder& y, json::Value& item, SortSpec& s) {
                 y.Record(item, "SortSpec",
                          {{"field", [&](json::Decoder& z, json::Value& g) { z.String(g, s.Field); }},
                           {"dir", [&](json::Decoder& z, json::Value& g) { decodeWord(z, g, s.Dir); }}});
               });
             }},
            {"limit", [&](json::Decoder& x, const json::Value& f) { x.OptInt(f, out.Limit); }},
            {"offset", [&](json::Decoder& x, const json::Value& f) { x.OptInt(f, out.Offset); }}});
}

failure::Status WriteJSON(json::Writer& w, const Value& v) {
  w.BeginObject();
  w.Key("kind");
  w.String(v.Kind.Text());
  if (v.Kind == kRelativeDate) {
    w.Key("unit");
    w.String(v.Unit);
    w.Key("amount");
    w.Int(v.Amount);
  } else {
    w.Key("v");
    if (v.V) {
      if (auto s = w.Write(*v.V); !s) return s;
    } else {
      w.Null();
    }
  }
  w.EndObject();
  return {};
}

json::Value ToJSON(const Value& v) {
  json::Value o = json::Value::Object();
  o.Add("kind", json::Value::String(v.Kind.Text()));
  if (v.Kind == kRelativeDate) {
    o.Add("unit", json::Value::String(v.Unit));
    o.Add("amount", json::Value::Int(v.Amount));
  } else {
    o.Add("v", v.V ? *v.V : json::Value());
  }
  return o;
}

namespace {
json::Value conditionHead(const Condition& c) {
  json::Value o = json::Value::Object();
  o.Add("type", json::Value::String(c.Type.Text()));
  if (!c.Op.empty()) o.Add("op", json::Value::String(c.Op.Text()));
  return o;
}

void conditionTail(const Condition& c, json::Value& o) {
  if (!c.Field.empty()) o.Add("field", json::Value::String(c.Field));
  if (!c.Operator.empty()) o.Add("operator", json::Value::String(c.Operator.Text()));
  if (c.Value) o.Add("value", ToJSON(*c.Value));
}
}  // namespace

json::Value ToJSON(const Condition& root) {
  // An explicit stack of nodes whose children are being written: trees may
  // nest thousands of levels deep.
  struct Frame {
    const Condition* c;
    json::Value obj;
    json::Value children;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({&root, conditionHead(root), json::Value::Array()});
  while (true) {
    Frame& f = stack.back();
    if (f.next == f.c->Children.size()) {
      if (!f.c->Children.empty()) f.obj.Add("children", std::move(f.children));
      conditionTail(*f.c, f.obj);
      json::Value done = std::move(f.obj);
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().children.Push(std::move(done));
      continue;
    }
    const ConditionPtr& child = f.c->Children[f.next++];
    if (child == nullptr) {
      f.children.Push(json::Value());
      continue;
    }
    stack.push_back({child.get(), conditionHead(*child), json::Value::Array()});
  }
}

namespace {

failure::Status writeValue(json::Writer& w, const Value& v) {
  if (auto s = WriteJSON(w, v); !s) return s;
  return w.Drain();
}

// The members conditionTail adds, in its order.
failure::Status writeTail(json::Writer& w, const Condition& c) {
  if (!c.Field.empty()) {
    w.Key("field");
    w.String(c.Field);
  }
  if (!c.Operator.empty()) {
    w.Key("operator");
    w.String(c.Operator.Text());
  }
  if (c.Value) {
    w.Key("value");
    if (auto s = writeValue(w, *c.Value); !s) return s;
  }
  w.EndObject();
  return w.Drain();
}

void writeHead(json::Writer& w, const Condition& c) {
  w.BeginObject();
  w.Key("type");
  w.String(c.Type.Text());
  if (!c.Op.empty()) {
    w.Key("op");
    w.String(c.Op.Text());
  }
}

// As ToJSON(Condition), with the same explicit stack of open nodes.
failure::Status writeCondition(json::Writer& w, const Condition& root) {
  struct Frame {
    const Condition* c;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  writeHead(w, root);
  stack.push_back({&root});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Condition& c = *f.c;
    if (f.next == c.Children.size()) {
      if (!c.Children.empty()) w.EndArray();
      stack.pop_back();
      if (auto s = writeTail(w, c); !s) return s;
      continue;
    }
    if (f.next == 0) {
      w.Key("children");
      w.BeginArray();
    }
    const ConditionPtr& child = c.Children[f.next++];
    if (child == nullptr) {
      w.Null();
      continue;
    }
    writeHead(w, *child);
    stack.push_back({child.get()});
  }
  return {};
}

}  // namespace

failure::Status WriteJSON(json::Writer& w, const Query& q) {
  w.BeginObject();
  w.Key("version");
  w.String(q.Version);
  w.Key("entity");
  w.String(q.Entity);
  if (!q.Select.empty()) {
    w.Key("select");
    w.BeginArray();
    for (std::string_view s : q.Select) w.String(s);
    w.EndArray();
  }
  if (q.Filter) {
    w.Key("filter");
    if (auto s = writeCondition(w, *q.Filter); !s) return s;
  }
  if (!q.Sort.empty()) {
    w.Key("sort");
    w.BeginArray();
    for (const auto& s : q.Sort) {
      w.BeginObject();
      w.Key("field");
      w.String(s.Field);
      w.Key("dir");
      w.String(s.Dir.Text());
      w.EndObject();
    }
    w.EndArray();
  }
  if (q.Limit) {
    w.Key("limit");
    w.Int(*q.Limit);
  }
  if (q.Offset) {
    w.Key("offset");
    w.Int(*q.Offset);
  }
  w.EndObject();
  return w.Drain();
}

json::Value ToJSON(const Query& q) {
  json::Value o = json::Value::Object();
  o.Add("version", json::Value::String(q.Version));
  o.Add("entity", json::Value::String(q.Entity));
  if (!q.Select.empty()) {
    json::Value arr = json::Value::Array();
    for (std::string_view s : q.Select) arr.Push(json::Value::String(std::string(s)));
    o.Add("select", std::move(arr));
  }
  if (q.Filter) o.Add("filter", ToJSON(*q.Filter));
  if (!q.Sort.empty()) {
    json::Value arr = json::Value::Array();
    for (const auto& s : q.Sort) {
      json::Value so = json::Value::Object();
      so.Add("field", json::Value::String(s.Field));
      so.Add("dir", json::Value::String(s.Dir.Text()));
      arr.Push(std::move(so));
    }
    o.Add("sort", std::move(arr));
  }
  if (q.Limit) o.Add("limit", json::Value::Int(*q.Limit));
  if (q.Offset) o.Add("offset", json::Value::Int(*q.Offset));
  return o;
}

}  // namespace palimbra::ast

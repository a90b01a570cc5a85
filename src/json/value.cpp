#include "json/value.h"

#include <algorithm>
#include <cstdlib>

namespace palimbra::json {

struct Value::Children {
  std::vector<Value> items;
  std::vector<Member> members;
};

Value::Value(const Value& o)
    : kind_(o.kind_), bool_(o.bool_), sorted_(o.sorted_), int_form_(o.int_form_), str_(o.str_) {
  if (int_form_) {
    int_ = o.int_;
  } else {
    num_ = o.num_;
  }
  if (o.kids_) kids_ = std::make_unique<Children>(*o.kids_);
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

Value::Value() noexcept = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value::Children& Value::kids() {
  if (!kids_) kids_ = std::make_unique<Children>();
  return *kids_;
}

namespace {
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

const std::vector<Value>& Value::items() const { return kids_ ? kids_->items : kNoItems; }
std::vector<Value>& Value::items() { return kids().items; }
const std::vector<Member>& Value::members() const { return kids_ ? kids_->members : kNoMembers; }
std::vector<Member>& Value::members() { return kids().members; }

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.num_ = d;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  v.int_form_ = true;
  v.int_ = i;
  return v;
}

Value Value::NumberLiteral(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.str_ = std::move(literal);
  // strtod handles every JSON number form; overflow yields +/-HUGE_VAL.
  v.num_ = std::strtod(v.str_.c_str(), nullptr);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.str_ = std::move(s);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  if (!items.empty()) v.kids().items = std::move(items);
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}

Value Value::Map() {
  Value v = Object();
  v.sorted_ = true;
  return v;
}

Value& Value::Push(Value v) {
  auto& items = kids().items;
  items.push_back(std::move(v));
  return items.back();
}

Value& Value::Add(std::string key, Value v) {
  auto& members = kids().members;
  members.emplace_back(std::move(key), std::move(v));
  return members.back().second;
}

Value& Value::Set(std::string key, Value v) {
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  return Add(std::move(key), std::move(v));
}

const Value* Value::Find(std::string_view key) const {
  const std::vector<Member>& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->Find(key)); }

namespace {
// Members of a map as it would be written: last value per key, sorted.
std::vector<const Member*> Canonical(const Value& v) {
  std::vector<const Member*> out;
  out.reserve(v.members().size());
  for (const Member& m : v.members()) out.push_back(&m);
  if (!v.is_map()) return out;
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> dedup;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->first == out[i]->first) continue;
    dedup.push_back(out[i]);
  }
  return dedup;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.bool_ == b.bool_;
    case Kind::Number:
      if (a.int_form_ && b.int_form_) return a.int_ == b.int_;
      return a.as_double() == b.as_double();
    case Kind::String:
      return a.str_ == b.str_;
    case Kind::Array:
      return a.items() == b.items();
    case Kind::Object: {
      auto ma = Canonical(a);
      auto mb = Canonical(b);
      if (ma.size() != mb.size()) return false;
      for (size_t i = 0; i < ma.size(); ++i) {
        if (ma[i]->first != mb[i]->first || !(ma[i]->second == mb[i]->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace palimbra::json

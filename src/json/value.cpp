#include "json/value.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "mem/packed_run.h"
#include "mem/shared_text.h"

namespace palimbra::json {

struct Value::Children {
  std::vector<Value> items;
  std::vector<Member> members;
  // Scalars of an array held packed (PushCompact), one item each: the kind
  // as the tag and a number's literal or a string as the bytes. While any
  // are packed, `items` is empty.
  mem::PackedRun packed;
  // The contents of a long string (see kShareFrom), shared by the value's
  // copies.
  mem::SharedText text;
};

namespace {

// A number whose literal is a plain integer has a tag of its own, so that a
// run can tell from its tags alone that it holds nothing else.
enum PackedKind : uint8_t { kPackedNull, kPackedFalse, kPackedTrue, kPackedNumber, kPackedString, kPackedInteger };

// Whether a number's literal is a whole number written exactly as its value
// is written out: at most 15 digits (exact as a double), no leading zero, no
// "-0".
bool plainIntegerLiteral(std::string_view text) {
  if (text.empty()) return false;
  const size_t sign = text[0] == '-' ? 1 : 0;
  const size_t digits = text.size() - sign;
  if (digits == 0 || digits > 15) return false;
  if (text[sign] == '0' && (digits > 1 || sign == 1)) return false;
  for (size_t i = sign; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

uint8_t numberTag(std::string_view literal) { return plainIntegerLiteral(literal) ? kPackedInteger : kPackedNumber; }

// What an item of each tag is.
Kind packedKind(uint8_t tag) {
  switch (tag) {
    case kPackedNull:
      return Kind::Null;
    case kPackedFalse:
    case kPackedTrue:
      return Kind::Bool;
    case kPackedNumber:
    case kPackedInteger:
      return Kind::Number;
    default:
      return Kind::String;
  }
}

// Literals that are plain integers of at most 15 digits are exact as
// doubles; reading them without strtod keeps walks over millions of packed
// numbers cheap. Gives false for any other literal.
bool smallIntegerValue(std::string_view s, double& out) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  if (s.size() == i || s.size() - i > 15) return false;
  int64_t n = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    n = n * 10 + (s[k] - '0');
  }
  out = i == 1 ? -static_cast<double>(n) : static_cast<double>(n);
  return true;
}

double literalValue(const std::string& literal) {
  double d = 0;
  if (smallIntegerValue(literal, d)) return d;
  // strtod handles every JSON number form; overflow yields +/-HUGE_VAL.
  return std::strtod(literal.c_str(), nullptr);
}

}  // namespace

// Only what the reader produces is packed: numbers with their literal (built
// numbers have none to keep), strings, booleans and null.
bool Value::packable() const {
  switch (kind_) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::String:
      return true;
    case Kind::Number:
      return !int_form_ && !str_.empty();
    default:
      return false;
  }
}

void Value::appendPacked(mem::PackedRun& out) const {
  switch (kind_) {
    case Kind::Bool:
      return out.Append(bool_ ? kPackedTrue : kPackedFalse, {});
    case Kind::Number:
      return out.Append(numberTag(str_), str_);
    case Kind::String:
      return out.Append(kPackedString, str());
    default:
      return out.Append(kPackedNull, {});
  }
}

size_t Value::viewPacked(const mem::PackedRun& in, size_t at, ItemView& out) {
  const mem::PackedRun::Item item = in.Read(at);
  out.value = nullptr;
  out.text = item.bytes;
  out.boolean = item.tag == kPackedTrue;
  out.kind = packedKind(item.tag);
  return at;
}

size_t Value::readPacked(const mem::PackedRun& in, size_t at, Value& out) {
  const mem::PackedRun::Item item = in.Read(at);
  out.kids_.reset();
  out.sorted_ = false;
  out.int_form_ = false;
  out.sink_list_ = 0;
  out.bool_ = false;
  out.num_ = 0;
  out.str_.assign(item.bytes);
  out.kind_ = packedKind(item.tag);
  if (out.kind_ == Kind::Bool) out.bool_ = item.tag == kPackedTrue;
  if (out.kind_ == Kind::Number) out.num_ = literalValue(out.str_);
  return at;
}

void Value::unpack(Children& k) {
  if (k.packed.empty()) return;
  std::vector<Value> items(k.packed.size());
  size_t at = 0;
  for (Value& v : items) at = readPacked(k.packed, at, v);
  k.items = std::move(items);
  k.packed.clear();
}

// Copies everything but the containers.
void Value::copyScalar(const Value& o) {
  kind_ = o.kind_;
  bool_ = o.bool_;
  sorted_ = o.sorted_;
  int_form_ = o.int_form_;
  sink_list_ = o.sink_list_;
  if (int_form_) {
    int_ = o.int_;
  } else {
    num_ = o.num_;
  }
  str_ = o.str_;
}

// Documents nest as deep as the reader allows, and deeper when built in
// code; copying and destroying them level by level on the call stack would
// let depth overflow it. Both walk with a stack of their own instead.
Value::Value(const Value& o) {
  copyScalar(o);
  if (!o.kids_) return;
  struct Job {
    const Children* from;
    Children* to;
  };
  kids_ = std::make_unique<Children>();
  std::vector<Job> jobs{{o.kids_.get(), kids_.get()}};
  while (!jobs.empty()) {
    Job job = jobs.back();
    jobs.pop_back();
    job.to->text = job.from->text;
    job.to->packed = job.from->packed;
    job.to->items.resize(job.from->items.size());
    for (size_t i = 0; i < job.from->items.size(); ++i) {
      const Value& src = job.from->items[i];
      Value& dst = job.to->items[i];
      dst.copyScalar(src);
      if (src.kids_) {
        dst.kids_ = std::make_unique<Children>();
        jobs.push_back({src.kids_.get(), dst.kids_.get()});
      }
    }
    job.to->members.resize(job.from->members.size());
    for (size_t i = 0; i < job.from->members.size(); ++i) {
      const Member& src = job.from->members[i];
      Member& dst = job.to->members[i];
      dst.first = src.first;
      dst.second.copyScalar(src.second);
      if (src.second.kids_) {
        dst.second.kids_ = std::make_unique<Children>();
        jobs.push_back({src.second.kids_.get(), dst.second.kids_.get()});
      }
    }
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) *this = Value(o);
  return *this;
}

Value::Value() noexcept = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() {
  if (!kids_) return;
  // Most containers hold only scalars: they go with their member, one level.
  bool deep = false;
  for (const Value& v : kids_->items) deep = deep || v.kids_;
  for (const Member& m : kids_->members) deep = deep || m.second.kids_;
  if (!deep) return;
  // Detach every grandchild's containers before their owners go, so that no
  // destructor below this one has containers of its own to destroy. Most
  // documents are a few levels of small containers: the first pending ones
  // are kept on the stack, so that freeing one allocates nothing.
  constexpr size_t kLocal = 16;
  std::unique_ptr<Children> local[kLocal];
  size_t held = 0;
  std::vector<std::unique_ptr<Children>> more;
  auto hold = [&](std::unique_ptr<Children>&& k) {
    if (held < kLocal) {
      local[held++] = std::move(k);
    } else {
      more.push_back(std::move(k));
    }
  };
  hold(std::move(kids_));
  while (held > 0 || !more.empty()) {
    std::unique_ptr<Children> k;
    if (!more.empty()) {
      k = std::move(more.back());
      more.pop_back();
    } else {
      k = std::move(local[--held]);
    }
    for (Value& v : k->items) {
      if (v.kids_) hold(std::move(v.kids_));
    }
    for (Member& m : k->members) {
      if (m.second.kids_) hold(std::move(m.second.kids_));
    }
  }
}

Value::Children& Value::kids() {
  if (!kids_) kids_ = std::make_unique<Children>();
  return *kids_;
}

namespace {
const std::vector<Value> kNoItems;
const std::vector<Member> kNoMembers;
}  // namespace

// Unpacking on a const read changes how the items are held, never what
// they are.
const std::vector<Value>& Value::items() const {
  if (!kids_) return kNoItems;
  unpack(*kids_);
  return kids_->items;
}
std::vector<Value>& Value::items() {
  unpack(kids());
  return kids_->items;
}

size_t Value::size() const {
  if (!kids_) return 0;
  if (kind_ == Kind::Array) return kids_->packed.size() + kids_->items.size();
  if (kind_ == Kind::Object) return kids_->members.size();
  return 0;
}

bool Value::packed() const { return kids_ && !kids_->packed.empty(); }

bool Value::PlainIntegerItems() const { return packed() && kids_->packed.Tags() == 1u << kPackedInteger; }

bool Value::ForEachItem(const std::function<bool(const Value&)>& f) const {
  ItemCursor c(*this);
  while (const Value* v = c.Next()) {
    if (!f(*v)) return false;
  }
  return true;
}

template <class V>
bool BasicItemCursor<V>::CopyNext(Value& out) {
  const auto& k = array_->kids_;
  if (!k) return false;
  if (k->packed.empty()) {
    if (index_ >= k->items.size()) return false;
    out = k->items[index_++];
    return true;
  }
  if (index_ >= k->packed.size()) return false;
  ++index_;
  offset_ = Value::readPacked(k->packed, offset_, out);
  return true;
}

template <class V>
bool BasicItemCursor<V>::NextView(ItemView& out) {
  const auto& k = array_->kids_;
  if (!k) return false;
  if (k->packed.empty()) {
    if (index_ >= k->items.size()) return false;
    const Value& v = k->items[index_++];
    out.value = &v;
    out.kind = v.kind();
    out.boolean = v.AsBool();
    out.text = {};
    if (v.IsString()) out.text = v.str();
    if (v.IsNumber()) out.text = v.literal();
    return true;
  }
  if (index_ >= k->packed.size()) return false;
  ++index_;
  offset_ = Value::viewPacked(k->packed, offset_, out);
  return true;
}

double ItemView::Number() const {
  if (value != nullptr) return value->AsDouble();
  double d = 0;
  if (smallIntegerValue(text, d)) return d;
  return literalValue(std::string(text));
}

bool ItemView::PlainInteger() const { return kind == Kind::Number && plainIntegerLiteral(text); }

template <class V>
size_t BasicItemCursor<V>::AppendIntegers(std::string& out, std::string_view sep, size_t until, size_t maxDigits) {
  if (!array_->PlainIntegerItems()) return 0;
  const mem::PackedRun& run = array_->kids_->packed;
  const std::string_view held = run.data();
  const size_t count = run.size();
  // A literal of a plain integer is at most 16 bytes (a sign and 15
  // digits), so its header is the one-byte form: the length is the header
  // shifted. Literals are copied 16 bytes at a time where the run goes on
  // that far, and gathered in a small block appended in one piece: a
  // literal and its separator are a few bytes, and a call per item would
  // cost more than the copy.
  constexpr size_t kLiteral = 16;
  char block[1024];
  size_t used = 0;
  size_t appended = 0;
  const char s0 = !sep.empty() ? sep[0] : '\0';
  const char s1 = sep.size() > 1 ? sep[1] : '\0';
  // The position is kept in locals while the loop runs: stores to the
  // block could otherwise be taken to change the cursor itself.
  size_t index = index_;
  size_t offset = offset_;
  size_t length = out.size();
  while (index < count) {
    const size_t n = static_cast<uint8_t>(held[offset]) >> 3;
    const char* text = held.data() + offset + 1;
    const size_t digits = n - (text[0] == '-' ? 1 : 0);
    if (digits > maxDigits || (appended > 0 && length + used >= until)) break;
    const size_t gap = index > 0 ? sep.size() : 0;
    if (used + gap + kLiteral > sizeof(block)) {
      out.append(block, used);
      used = 0;
      length = out.size();
    }
    if (gap <= 2) {
      // The usual "," or ", ": two stores, whatever the length.
      block[used] = s0;
      block[used + 1] = s1;
      used += gap;
    } else if (gap + kLiteral <= sizeof(block)) {
      std::memcpy(block + used, sep.data(), gap);
      used += gap;
    } else {
      out.append(sep);  // too long for the block, which is empty now
      length = out.size();
    }
    if (offset + 1 + kLiteral <= held.size()) {
      std::memcpy(block + used, text, kLiteral);
    } else {
      std::memcpy(block + used, text, n);
    }
    used += n;
    offset += 1 + n;
    ++index;
    ++appended;
  }
  out.append(block, used);
  index_ = index;
  offset_ = offset;
  return appended;
}

template <class V>
V* BasicItemCursor<V>::Next() {
  const auto& k = array_->kids_;
  if (!k) return nullptr;
  if (k->packed.empty()) return index_ < k->items.size() ? &k->items[index_++] : nullptr;
  if (index_ >= k->packed.size()) return nullptr;
  ++index_;
  offset_ = Value::readPacked(k->packed, offset_, scratch_);
  return &scratch_;
}

template class BasicItemCursor<const Value>;
template class BasicItemCursor<Value>;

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
  v.num_ = literalValue(v.str_);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  if (s.size() >= kShareFrom) {
    v.kids().text = mem::SharedText(std::move(s));
  } else {
    v.str_ = std::move(s);
  }
  return v;
}

const std::string& Value::str() const {
  if (kids_ && kids_->text) return kids_->text.str();
  return str_;
}

std::string Value::TakeString() {
  if (!kids_ || !kids_->text) return std::move(str_);
  mem::SharedText text = std::move(kids_->text);
  kids_.reset();
  return text.Take();
}

void Value::MoveStringTo(std::string& out) {
  if (!kids_ || !kids_->text) {
    out = std::move(str_);
    return;
  }
  out = TakeString();
}

void Value::AssignString(std::string_view s) {
  if (s.size() >= kShareFrom || kids_) {
    *this = String(std::string(s));
    return;
  }
  kind_ = Kind::String;
  bool_ = false;
  sorted_ = false;
  int_form_ = false;
  sink_list_ = 0;
  num_ = 0;
  str_.assign(s);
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

Value Value::Map(std::vector<Member> members) {
  Value v = Map();
  if (!members.empty()) v.kids().members = std::move(members);
  return v;
}

Value& Value::Push(Value v) {
  auto& items = this->items();
  items.push_back(std::move(v));
  return items.back();
}

void Value::PushCompactNumber(std::string_view literal) {
  Children& k = kids();
  if (!k.packed.empty()) return k.packed.Append(numberTag(literal), literal);
  PushCompact(NumberLiteral(std::string(literal)));
}

void Value::PushCompact(Value&& v) {
  Children& k = kids();
  if (!k.packed.empty()) {
    if (v.packable()) {
      v.appendPacked(k.packed);
      return;
    }
    unpack(k);
  }
  k.items.push_back(std::move(v));
  if (k.items.size() != kPackAfter) return;
  for (const Value& item : k.items) {
    if (!item.packable()) return;
  }
  for (const Value& item : k.items) item.appendPacked(k.packed);
  std::vector<Value>().swap(k.items);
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
  if (!v.IsMap()) return out;
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
  std::vector<const Member*> dedup;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->first == out[i]->first) continue;
    dedup.push_back(out[i]);
  }
  return dedup;
}
}  // namespace

namespace {
bool sameScalar(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::Number:
      if (a.IsInt() && b.IsInt()) return a.AsInt() == b.AsInt();
      return a.AsDouble() == b.AsDouble();
    case Kind::String:
      return a.str() == b.str();
    case Kind::Array:
      return a.size() == b.size();
    case Kind::Object:
      return true;  // members are compared by the caller
  }
  return false;
}
}  // namespace

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!sameScalar(*x, *y)) return false;
    if (x->IsArray()) {
      for (size_t i = 0; i < x->items().size(); ++i) pending.emplace_back(&x->items()[i], &y->items()[i]);
    } else if (x->IsObject()) {
      auto mx = Canonical(*x);
      auto my = Canonical(*y);
      if (mx.size() != my.size()) return false;
      for (size_t i = 0; i < mx.size(); ++i) {
        if (mx[i]->first != my[i]->first) return false;
        pending.emplace_back(&mx[i]->second, &my[i]->second);
      }
    }
  }
  return true;
}

}  // namespace palimbra::json

/*
 * Reads a parsed Value into the caller's variables and keeps the first problem met. A record
 * matches each member's key to a spec, pushes the spec's name on the path, runs its callback and
 * pops the name again; the scalar readers store a value or record a mismatch at that path.
 * Decoding goes on after a problem, so targets can be partly filled and the caller has to look at
 * ok() or error() afterwards.
 */
#include "json/decode.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "text/casefold.h"

namespace palimbra::json {

namespace {
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // A byte beyond ASCII cannot be folded by itself, so the whole pair goes to text::EqualFold
    // from its start.
    if (x >= 0x80 || y >= 0x80) return text::EqualFold(a, b);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool KeyEqualFold(std::string_view a, std::string_view b) { return AsciiEqualFold(a, b); }

const FieldSpec* MatchField(std::string_view key, const FieldSpec* begin, const FieldSpec* end) {
  return MatchKey(key, begin, end);
}

bool KeyMatches(std::string_view key, std::string_view name) { return key == name || AsciiEqualFold(name, key); }

std::optional<int64_t> IntegralValue(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  if (v.IsInt()) return v.AsInt();
  const std::string& lit = v.literal();
  if (lit.empty()) {
    double d = v.AsDouble();
    // The upper bound is exclusive because 9223372036854775808.0 is 2^63, one more than the
    // largest int64, while -2^63 still fits. The cast below is undefined for a double outside this
    // range.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
  int64_t out = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // The whole literal must be consumed: "1.5" stops at the point and "1e3" at the e, so neither
  // gives a value. Digits beyond int64 set ec instead.
  if (ec != std::errc() || p != lit.data() + lit.size()) return std::nullopt;
  return out;
}

// Rebuilds the text in one shared buffer, so a reference from an earlier call changes with the
// next one. With eight keys held in place, the ninth (i = 8) is more_[0].
const std::string& Decoder::path() const {
  path_.clear();
  for (size_t i = 0; i < depth_; ++i) {
    if (i > 0) path_.push_back('.');
    path_.append(i < kLocalDepth ? local_[i] : more_[i - kLocalDepth]);
  }
  return path_;
}

void Decoder::Fail(failure::Error e) {
  if (!error_) error_ = std::move(e);
}

void Decoder::Mismatch(std::string_view want, const Value& got) {
  if (error_) return;
  TypeMismatch tm{path(), std::string(want), std::string(KindName(got.kind()))};
  // The message is formatted before the payload takes tm over. Path and kind were copied into
  // strings, so the error does not depend on the document's keys staying alive.
  error_ = failure::Errorf("json: cannot unmarshal {} into field {} of type {}", tm.got, tm.path, want)
               .WithPayload(std::move(tm));
}

void Decoder::NumberMismatch(std::string_view want, const Value& got) {
  if (error_) return;
  // A number held without a literal is formatted from its double, so the message still names the
  // value found.
  std::string lit = got.literal().empty() ? fmt::format("{}", got.AsDouble()) : got.literal();
  TypeMismatch tm{path(), std::string(want), "number " + lit};
  error_ = failure::Errorf("json: cannot unmarshal {} into field {} of type {}", tm.got, tm.path, want)
               .WithPayload(std::move(tm));
}

void Decoder::Record(const Value& v, std::string_view type_name, std::initializer_list<FieldSpec> fields) {
  RecordImpl(v, type_name, fields.begin(), fields.end());
}

void Decoder::Record(Value& v, std::string_view type_name, std::initializer_list<TakingFieldSpec> fields) {
  RecordImpl(v, type_name, fields.begin(), fields.end());
}

template <class V>
void Decoder::RecordImpl(V& v, std::string_view type_name, const BasicFieldSpec<V>* begin,
                         const BasicFieldSpec<V>* end) {
  if (v.IsNull()) return;
  if (!v.IsObject()) return Mismatch(type_name, v);
  if (v.size() == 0) return;  // a given-up record's members() would set up a container
  for (auto& m : v.members()) {
    const BasicFieldSpec<V>* f = MatchKey(m.first, begin, end);
    if (f == nullptr) {
      unknownKey(m.first);
      continue;
    }
    // The path gets the record's own spelling, so a key matched only by ignoring case is reported
    // under the spec's name. Popping to the mark also drops anything the callback left pushed.
    size_t mark = Push(f->name);
    f->decode(*this, m.second);
    Pop(mark);
  }
}

void Decoder::unknownKey(std::string_view key) {
  if (strict_ && !error_) error_ = failure::Errorf("json: unknown field \"{}\"", key);
}

void Decoder::String(const Value& v, std::string& out) {
  if (v.IsNull()) return;
  if (!v.IsString()) return Mismatch("string", v);
  out = v.str();
}

void Decoder::String(Value& v, std::string& out) {
  if (v.IsNull()) return;
  if (!v.IsString()) return Mismatch("string", v);
  v.MoveStringTo(out);
}

void Decoder::Int(const Value& v, int64_t& out) {
  if (v.IsNull()) return;
  if (!v.IsNumber()) return Mismatch("int64", v);
  // A fraction or a number beyond int64 is still a JSON number, so it is reported with its value
  // and not merely its kind.
  auto i = IntegralValue(v);
  if (!i) return NumberMismatch("int64", v);
  out = *i;
}

void Decoder::Float(const Value& v, double& out) {
  if (v.IsNull()) return;
  if (!v.IsNumber()) return Mismatch("float64", v);
  double d = v.AsDouble();
  if (!std::isfinite(d)) return NumberMismatch("float64", v);
  out = d;
}

void Decoder::Bool(const Value& v, bool& out) {
  if (v.IsNull()) return;
  if (!v.IsBool()) return Mismatch("bool", v);
  out = v.AsBool();
}

void Decoder::OptInt(const Value& v, std::optional<int64_t>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  int64_t i = 0;
  // Int signals failure only through the recorded error. If one was there already, ok() cannot
  // tell whether this call worked, so out then keeps its old content even for a good number.
  bool had = ok();
  Int(v, i);
  if (had && ok()) out = i;
}

void Decoder::OptBool(const Value& v, std::optional<bool>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  if (!v.IsBool()) return Mismatch("bool", v);
  out = v.AsBool();
}

void Decoder::OptFloat(const Value& v, std::optional<double>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  double d = 0;
  bool had = ok();
  Float(v, d);
  // The same test as in OptInt; without it a refused number would be stored as 0.
  if (had && ok()) out = d;
}

void Decoder::OptString(const Value& v, std::optional<std::string>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  // Tested before emplace(), so a value of the wrong type leaves out as it was and not holding an
  // empty string.
  if (!v.IsString()) return Mismatch("string", v);
  String(v, out.emplace());
}

// A null element stays in the list as the empty string appended for it. List pushes no index, so a
// wrong element is reported at the path of the list.
void Decoder::StringList(const Value& v, std::vector<std::string>& out) {
  List(v, out, [](Decoder& d, const Value& item, std::string& s) { d.String(item, s); });
}

void Decoder::StringList(Value& v, std::vector<std::string>& out) {
  // The mutable item selects the String overload that moves, so the texts leave the list and are
  // not copied.
  List(v, out, [](Decoder& d, Value& item, std::string& s) { d.String(item, s); });
}

}  // namespace palimbra::json

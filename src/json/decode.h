// Record decoding over a parsed Value, shared by every document the program
// owns (requests, query trees, configurations) and the lenient ones it does
// not (model and endpoint replies).
//
// The first problem in document order wins and later ones are ignored, so a
// caller fixing one problem at a time always sees the earliest. Keys match a
// record's key names exactly first and then without regard to letter case;
// a repeated key is decoded again over the earlier result (last one wins).
//
// A value is handed to the decoder as const to be read, or mutable (Value&)
// when the caller gives it up: strings are then moved out of it instead of
// copied, and a record hands its members on mutable, so that a document of
// one long text is not held twice. Only code that drops the document once it
// is decoded, and reads each value once, hands it over mutable; everything
// else keeps it const.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "failure/error.h"
#include "json/value.h"

namespace palimbra::json {

// Payload of a decoding error whose cause is a value of the wrong JSON type.
struct TypeMismatch {
  std::string path;  // dotted path of the key from the document root
  std::string want;  // type the field expects
  std::string got;   // what was found: string, number, bool, array, object
};

class Decoder;

// How one key's value is decoded: a reference to a callable of the caller's,
// which must outlive the decoding. Records are decoded by a call that writes
// its keys' lambdas inline, so they live until it returns; holding them in a
// std::function instead cost a copy (and its bookkeeping) for every key of
// every record read, twenty-five of them per configuration field. `V` is
// const Value for a record that is read, Value for one that is given up.
template <class V>
class BasicDecodeRef {
 public:
  constexpr BasicDecodeRef() = default;
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, BasicDecodeRef> && std::is_invocable_v<F&, Decoder&, V&>)
      BasicDecodeRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor): written like a std::function
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* t, Decoder& d, V& v) { (*static_cast<std::remove_reference_t<F>*>(t))(d, v); }) {}

  void operator()(Decoder& d, V& v) const { call_(target_, d, v); }
  explicit operator bool() const { return call_ != nullptr; }

 private:
  void* target_ = nullptr;
  void (*call_)(void*, Decoder&, V&) = nullptr;
};

// One key of a record: its name and how to decode its value. Written only
// in the list a Record call takes (see BasicDecodeRef).
template <class V>
struct BasicFieldSpec {
  std::string_view name;
  BasicDecodeRef<V> decode;
};
using FieldSpec = BasicFieldSpec<const Value>;
using TakingFieldSpec = BasicFieldSpec<Value>;

// One key of a record decoded into a T, for a table built once rather than
// a list built on every call: for the records read many times a request
// (every field of a configuration, every value of a tree).
template <class T, class V = const Value>
struct KeyInto {
  std::string_view name;
  void (*decode)(Decoder&, V&, T&);
};

class Decoder {
 public:
  // `strict`: unknown keys of records are errors.
  explicit Decoder(bool strict = true) : strict_(strict) {}

  bool ok() const { return !error_.has_value(); }
  bool strict() const { return strict_; }
  // The first problem: an unknown key ("json: unknown field \"k\"") or a
  // type mismatch (message "json: cannot unmarshal ..."; payload TypeMismatch).
  const std::optional<failure::Error>& error() const { return error_; }
  // The current dotted path ("" at the root), joined when asked for: only
  // a problem needs it, and a request decodes hundreds of keys first.
  const std::string& path() const;

  // Decodes a record. Null leaves the target as it is. Given up, the record
  // hands each member to its callback mutable.
  void Record(const Value& v, std::string_view type_name, std::initializer_list<FieldSpec> fields);
  void Record(Value& v, std::string_view type_name, std::initializer_list<TakingFieldSpec> fields);
  // The same with a table of keys, each decoding into `out`; keys match,
  // repeat and fail exactly as in the list form.
  template <class V, class T, size_t N>
  void Record(V& v, std::string_view type_name, const std::array<KeyInto<T, V>, N>& keys, T& out) {
    if (v.IsNull()) return;
    if (!v.IsObject()) return Mismatch(type_name, v);
    if (v.size() == 0) return;  // a given-up record's members() would set up a container
    for (auto& m : v.members()) {
      const KeyInto<T, V>* k = MatchKey(m.first, keys.data(), keys.data() + N);
      if (k == nullptr) {
        unknownKey(m.first);
        continue;
      }
      size_t mark = Push(k->name);
      k->decode(*this, m.second, out);
      Pop(mark);
    }
  }

  void String(const Value& v, std::string& out);
  // Moves the text out of `v`, which is left empty.
  void String(Value& v, std::string& out);
  void Int(const Value& v, int64_t& out);
  void Float(const Value& v, double& out);
  void Bool(const Value& v, bool& out);
  // Optional members: null makes them absent.
  void OptInt(const Value& v, std::optional<int64_t>& out);
  void OptBool(const Value& v, std::optional<bool>& out);
  void OptFloat(const Value& v, std::optional<double>& out);
  void OptString(const Value& v, std::optional<std::string>& out);
  void StringList(const Value& v, std::vector<std::string>& out);
  void StringList(Value& v, std::vector<std::string>& out);

  // A list whose elements are decoded by `elem` into a freshly appended T;
  // the elements of a list given up (V is Value) are handed to it mutable.
  template <class V, class T, class F>
  void List(V& v, std::vector<T>& out, F&& elem) {
    static_assert(std::is_same_v<std::remove_const_t<V>, Value>);
    if (v.IsNull()) {
      out.clear();
      return;
    }
    if (!v.IsArray()) return Mismatch("array", v);
    out.clear();
    out.reserve(v.size());
    BasicItemCursor<V> items(v);
    while (V* item = items.Next()) {
      out.emplace_back();
      elem(*this, *item, out.back());
    }
  }

  // A free-keyed object; `elem` decodes each member's value into out[key],
  // mutable when the object is given up. Keys join the error path. Repeated
  // keys decode again over the entry.
  template <class V, class T, class F>
  void Map(V& v, std::map<std::string, T>& out, F&& elem) {
    static_assert(std::is_same_v<std::remove_const_t<V>, Value>);
    if (v.IsNull()) return;
    if (!v.IsObject()) return Mismatch("object", v);
    if (v.size() == 0) return;  // a given-up object's members() would set up a container
    for (auto& m : v.members()) {
      size_t mark = Push(m.first);
      elem(*this, m.second, out[m.first]);
      Pop(mark);
    }
  }

  // Records a type mismatch at the current path.
  void Mismatch(std::string_view want, const Value& got);
  // Records a mismatch for a number that does not fit the wanted type; the
  // found value is named with its literal ("number 1.5").
  void NumberMismatch(std::string_view want, const Value& got);
  // Records any other problem at the current position.
  void Fail(failure::Error e);

  // Path helpers for custom decoders. The key is held as a view: it must
  // outlive the decoding below it, as record keys and document keys do.
  size_t Push(std::string_view key) {
    if (depth_ < kLocalDepth) {
      local_[depth_] = key;
    } else {
      more_.push_back(key);
    }
    return depth_++;
  }
  void Pop(size_t mark) {
    depth_ = mark;
    if (mark < kLocalDepth + more_.size()) more_.resize(mark > kLocalDepth ? mark - kLocalDepth : 0);
  }

 private:
  template <class V>
  void RecordImpl(V& v, std::string_view type_name, const BasicFieldSpec<V>* begin, const BasicFieldSpec<V>* end);
  void unknownKey(std::string_view key);

  static constexpr size_t kLocalDepth = 8;

  bool strict_;
  // The keys of the path: the first few in place, deeper ones after them.
  size_t depth_ = 0;
  std::string_view local_[kLocalDepth];
  std::vector<std::string_view> more_;
  mutable std::string path_;
  std::optional<failure::Error> error_;
};

// Whether two key names are equal ignoring letter case (ASCII, and simple
// case folding beyond it).
bool KeyEqualFold(std::string_view a, std::string_view b);

// Exact match first, then a case-insensitive one; nullptr when none. For
// any record entry with a `name`.
template <class K>
const K* MatchKey(std::string_view key, const K* begin, const K* end) {
  for (const K* f = begin; f != end; ++f) {
    if (f->name == key) return f;
  }
  for (const K* f = begin; f != end; ++f) {
    if (KeyEqualFold(f->name, key)) return f;
  }
  return nullptr;
}
const FieldSpec* MatchField(std::string_view key, const FieldSpec* begin, const FieldSpec* end);
// Whether a document key reaches the record key `name` when no other key of
// the record is an exact or case-insensitive match for it.
bool KeyMatches(std::string_view key, std::string_view name);

// The int64 value of a number literal when it is integral and fits.
std::optional<int64_t> IntegralValue(const Value& v);

}  // namespace palimbra::json

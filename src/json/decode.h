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

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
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

// One key of a record: its name and how to decode its value. `V` is const
// Value for a record that is read, Value for one that is given up.
template <class V>
struct BasicFieldSpec {
  std::string_view name;
  std::function<void(Decoder&, V&)> decode;
};
using FieldSpec = BasicFieldSpec<const Value>;
using TakingFieldSpec = BasicFieldSpec<Value>;

class Decoder {
 public:
  // `strict`: unknown keys of records are errors.
  explicit Decoder(bool strict = true) : strict_(strict) {}

  bool ok() const { return !error_.has_value(); }
  bool strict() const { return strict_; }
  // The first problem: an unknown key ("json: unknown field \"k\"") or a
  // type mismatch (message "json: cannot unmarshal ..."; payload TypeMismatch).
  const std::optional<failure::Error>& error() const { return error_; }
  // The current dotted path ("" at the root).
  const std::string& path() const { return path_; }

  // Decodes a record. Null leaves the target as it is. Given up, the record
  // hands each member to its callback mutable.
  void Record(const Value& v, std::string_view type_name, std::initializer_list<FieldSpec> fields);
  void Record(const Value& v, std::string_view type_name, const std::vector<FieldSpec>& fields);
  void Record(Value& v, std::string_view type_name, std::initializer_list<TakingFieldSpec> fields);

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

  // Path helpers for custom decoders.
  size_t Push(std::string_view key);
  void Pop(size_t mark) { path_.resize(mark); }

 private:
  template <class V>
  void RecordImpl(V& v, std::string_view type_name, const BasicFieldSpec<V>* begin, const BasicFieldSpec<V>* end);

  bool strict_;
  std::string path_;
  std::optional<failure::Error> error_;
};

// Exact match first, then a case-insensitive one; nullptr when none.
template <class V>
const BasicFieldSpec<V>* MatchField(std::string_view key, const BasicFieldSpec<V>* begin, const BasicFieldSpec<V>* end);
// Whether a document key reaches the record key `name` when no other key of
// the record is an exact or case-insensitive match for it.
bool KeyMatches(std::string_view key, std::string_view name);

// The int64 value of a number literal when it is integral and fits.
std::optional<int64_t> IntegralValue(const Value& v);

}  // namespace palimbra::json

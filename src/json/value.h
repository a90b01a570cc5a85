// An ordered JSON document. Objects keep their members in document order,
// repeated keys included, so that strict decoding can apply "last repeat wins"
// and report problems in document order. Numbers read from text keep their
// literal so integer fields can be checked exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palimbra::mem {
class PackedRun;
}  // namespace palimbra::mem

namespace palimbra::json {

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// The word used for a kind in messages: null, bool, number, string, array, object.
std::string_view KindName(Kind k);

class Value;
using Member = std::pair<std::string, Value>;
struct ItemView;

class Value {
 public:
  Value() noexcept;
  Value(const Value& o);
  Value& operator=(const Value& o);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  ~Value();
  static Value Bool(bool b);
  static Value Number(double d);
  static Value Int(int64_t i);
  // A number as read from text; the literal is kept verbatim.
  static Value NumberLiteral(std::string literal);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  // A record: members are written in insertion order.
  static Value Object();
  // A map: members are written with keys in ascending byte order, and a
  // repeated key keeps its last value.
  static Value Map();
  // The same holding `members` as they are, taken over without a copy.
  static Value Map(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }
  bool IsMap() const { return kind_ == Kind::Object && sorted_; }

  bool AsBool() const { return bool_; }
  // Number value as a double (parses the literal when read from text;
  // out-of-range literals give +/-inf).
  double AsDouble() const { return int_form_ ? static_cast<double>(int_) : num_; }
  // True when the number was built with Int(); `AsInt` then holds it.
  bool IsInt() const { return kind_ == Kind::Number && int_form_; }
  int64_t AsInt() const { return int_; }
  // Literal text of a number read from text (empty for built numbers).
  const std::string& literal() const { return str_; }
  // A string's contents. Texts of kShareFrom bytes or more are held once
  // and shared by every copy of the value: one long text can reach a
  // response several times (a bound argument, the tree, the scope) and
  // must not be held once per place.
  const std::string& str() const;
  static constexpr size_t kShareFrom = 4096;
  // Moves a string's contents out, leaving it empty: for a decoder that
  // drops the document once it has read it. A text other copies still share
  // is copied instead.
  std::string TakeString();
  // The same into `out`, without a text in between.
  void MoveStringTo(std::string& out);
  // Makes this value String(s), reusing the room of its own text: for a
  // reader that hands out many short texts in one value, one after another.
  void AssignString(std::string_view s);

  // The items of an array. Long runs of scalars read from text are held
  // packed (see PushCompact) and are unpacked here on first use; code that
  // only walks an array should prefer size() and ForEachItem, which never
  // unpack.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  // Items of an array, members of an object, 0 otherwise.
  size_t size() const;
  // Calls f with each item of an array in order until it returns false;
  // returns false when stopped. Packed items are decoded one at a time into
  // a scratch value: f must not keep the reference.
  bool ForEachItem(const std::function<bool(const Value&)>& f) const;
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // Appends to an array.
  Value& Push(Value v);
  // Appends to an array read from text. Once an array holds kPackAfter
  // items that are all scalars, they and the scalars after them are kept as
  // one byte string (about the size of their text) instead of one Value each
  // (56 bytes): a request of 16 million one-digit numbers then costs tens of
  // megabytes rather than a gigabyte before any check can look at its
  // length. A container arriving later unpacks the array again.
  void PushCompact(Value&& v);
  void PushCompact(const Value& v) { PushCompact(Value(v)); }
  static constexpr size_t kPackAfter = 64;
  // True when the items are held packed (all scalars read from text).
  bool packed() const;
  // True when the items are held packed and every one is a number whose
  // literal is a plain integer (ItemView::PlainInteger): a list that is
  // finite numbers throughout and is written out as its literals, so that
  // checks and writers can take it whole instead of item by item. The
  // reader's usual `in` list of ids is one.
  bool PlainIntegerItems() const;
  // PushCompact(NumberLiteral(literal)) without the value in between: the
  // reader's path for the numbers of a long list.
  void PushCompactNumber(std::string_view literal);
  // Appends a member to an object or map (no replacement; see Set).
  Value& Add(std::string key, Value v);
  // Replaces the last member with this key, or appends.
  Value& Set(std::string key, Value v);
  // The last member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

  // The number the reader gave an array whose elements it handed to an
  // ElementSink (see reader.h) as they were read; the array then holds one
  // null per element. The same for an object whose members went to the
  // sink, which then holds none. 0 for every other value.
  uint32_t SinkList() const { return sink_list_; }
  void SetSinkList(uint32_t n) { sink_list_ = n; }

  // Structural equality (maps compare as maps, numbers by value).
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class V>
  friend class BasicItemCursor;
  // Containers live behind one pointer: documents are mostly scalars, and a
  // small Value means fewer pages touched by a large configuration.
  struct Children;
  Children& kids();
  void copyScalar(const Value& o);
  bool packable() const;
  void appendPacked(mem::PackedRun& out) const;
  static size_t readPacked(const mem::PackedRun& in, size_t at, Value& out);
  static size_t viewPacked(const mem::PackedRun& in, size_t at, ItemView& out);
  static void unpack(Children& k);

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool sorted_ = false;
  bool int_form_ = false;
  uint32_t sink_list_ = 0;  // fills the padding before the union
  union {
    int64_t int_;
    double num_ = 0;
  };
  std::string str_;  // string contents, or a number's literal text
  std::unique_ptr<Children> kids_;
};

// One item of an array as ItemCursor::NextView reads it: a packed item is
// seen where it lies, without being decoded into a Value, which is most of
// the cost of walking a list of a million scalars.
struct ItemView {
  Kind kind = Kind::Null;
  bool boolean = false;
  // A string's contents, or a number's literal (empty for a number built in
  // code); it lies in the array.
  std::string_view text;
  // The item itself when the array holds it as a Value (containers are
  // always held so), else null.
  const Value* value = nullptr;
  // A number's value, read from its literal when it has one.
  double Number() const;
  // Whether a number's literal is a whole number written exactly as its
  // value is written out (at most 15 digits, no leading zero, no "-0"), so
  // that a writer can copy it rather than format the value.
  bool PlainInteger() const;
};

// Reads the items of an array one at a time, packed or not, without
// unpacking it. An ItemCursor reads them; an ItemTaker hands them out
// mutable, for a caller that gives the array up to move from each.
template <class V>
class BasicItemCursor {
 public:
  explicit BasicItemCursor(V& array) : array_(&array) {}
  // The next item, or nullptr after the last. A packed item lives in the
  // cursor and is replaced by the next call.
  V* Next();
  // Copies the next item into `out`, decoding a packed one there directly
  // rather than through the cursor's own copy; false after the last.
  bool CopyNext(Value& out);
  // The next item as a view, valid until the next call; false after the
  // last.
  bool NextView(ItemView& out);
  // For an array of PlainIntegerItems (else nothing): appends the literals
  // of the next items to `out`, each after `sep` unless it is the array's
  // first, from one item on for as long as `out` is shorter than `until`
  // and the next literal has at most `maxDigits` digits. Returns how many
  // it appended; the cursor moves past them. A long list is then written a
  // block at a time rather than through a view and a dispatch per item.
  size_t AppendIntegers(std::string& out, std::string_view sep, size_t until, size_t maxDigits = 15);
  // How many items the cursor has handed out.
  size_t index() const { return index_; }

 private:
  V* array_;
  size_t index_ = 0;
  size_t offset_ = 0;
  Value scratch_;
};

using ItemCursor = BasicItemCursor<const Value>;
using ItemTaker = BasicItemCursor<Value>;

}  // namespace palimbra::json

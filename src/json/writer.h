// The one JSON writer for everything the program emits. Strings escape
// <, > and & (so output can be embedded in HTML unchanged) and U+2028/U+2029;
// numbers use the shortest round-trip form; maps are written in key order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "failure/error.h"
#include "json/value.h"

namespace palimbra::json {

// How strings are escaped. HTMLSafe is the default for everything the
// program writes. Plain escapes only what JSON requires (quote, backslash,
// control characters): for a JSON text that a database compares as written,
// where "\u0026" is not "&".
enum class Escaping { HTMLSafe, Plain };

// Appends `s` as a JSON string literal. Invalid UTF-8 bytes are written as
// the escape \ufffd so the output is always valid UTF-8.
void AppendString(std::string& out, std::string_view s, Escaping esc = Escaping::HTMLSafe);

// A streaming writer for records whose member order is fixed by code: it
// tracks commas and indentation so callers only name keys and values.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false, Escaping esc = Escaping::HTMLSafe)
      : out_(out), pretty_(pretty), esc_(esc) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  // One string written in consecutive pieces, exactly as String would write
  // the pieces joined: for a long text made while it is written, which is
  // then never held whole. A piece may end inside a multi-byte character.
  void BeginString();
  void StringPiece(std::string_view s);
  void EndString();
  void Bool(bool b);
  void Int(int64_t i);
  void Null();
  // Fails for NaN and infinities, which JSON cannot express.
  failure::Status Number(double d);
  // Writes a whole document.
  failure::Status Write(const Value& v);
  // Writes an item of an array as a cursor sees it (ItemCursor::NextView).
  failure::Status Write(const ItemView& item);
  // Writes the items of `array` as elements of the array being written.
  failure::Status WriteItems(const Value& array);
  bool pretty() const { return pretty_; }
  Escaping escaping() const { return esc_; }
  // Starts a value that the caller appends to the returned text itself, as
  // its compact JSON text (strings escaped by AppendString with escaping()):
  // for many values of one fixed shape, each then written in one piece.
  // Compact writers only.
  std::string& RawValue() {
    BeforeValue();
    return out_;
  }
  // Calls `drain` whenever the text written so far reaches `bytes`, also in
  // the middle of a document, so that the caller can hand it on and a large
  // document is never held whole as text. `drain` empties the output string
  // (or leaves it, to go on); when it returns false, Write stops and fails.
  void DrainAt(size_t bytes, std::function<bool()> drain) {
    drain_bytes_ = bytes;
    drain_ = std::move(drain);
  }
  // The same hand-over for text written piece by piece rather than by Write:
  // calls `drain` when the text has reached its size, and fails as Write
  // does when it returns false.
  failure::Status Drain();

 private:
  void BeforeValue();
  void Newline();
  failure::Status writeIntegers(ItemCursor& items);

  std::string& out_;
  bool pretty_;
  Escaping esc_;
  int depth_ = 0;
  bool first_ = true;  // no member/element yet in the open container
  bool after_key_ = false;
  std::string pending_;  // the unfinished end of the last string piece
  size_t drain_bytes_ = 0;
  std::function<bool()> drain_;
};

// Encodes a whole document, compact or indented by two spaces.
failure::Result<std::string> Encode(const Value& v, bool pretty = false, Escaping esc = Escaping::HTMLSafe);

}  // namespace palimbra::json

// A SQL statement and its bound arguments as the SQL back ends build them,
// held at about the size of the values it binds: a list's placeholders are
// one run (where they start and how many) rather than text, and the
// arguments are kept packed as the reader keeps a list of scalars, rather
// than as one 56-byte value each. A list of a million numbers then costs its
// packed bytes once, where spelt out it would be nine bytes of placeholder
// text and two values per number.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace palimbra::gen {

class SQLStatement {
 public:
  // Placeholders are $1, $2, ... when `numbered`, else ?.
  explicit SQLStatement(bool numbered = true) : numbered_(numbered) {}
  SQLStatement(SQLStatement&&) noexcept = default;
  SQLStatement& operator=(SQLStatement&&) noexcept = default;
  SQLStatement(const SQLStatement& o);
  SQLStatement& operator=(const SQLStatement& o);

  // Appends text that holds no placeholder.
  void Append(std::string_view text) {
    // Most appends are a few bytes into the room of the last chunk.
    if (!text_.empty()) {
      textChunk& last = text_.back();
      if (text.size() <= last.room - last.size) {
        std::memcpy(last.bytes.get() + last.size, text.data(), text.size());
        last.size += text.size();
        size_ += text.size();
        return;
      }
    }
    appendMore(text);
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Appends one placeholder, bound to `v`.
  void Bind(json::Value v);
  // Appends the placeholders of a list, separated by ", ": one for each
  // value BindItem binds after it. Nothing else is appended until the list
  // is complete.
  void BeginList();
  void BindItem(json::Value&& v);
  // The same for a list bound to the items of `list` as they are, shared
  // with it rather than copied; `keep` owns it for as long as the statement
  // lives.
  void BindList(const json::Value& list, std::shared_ptr<const void> keep);

  size_t ArgCount() const { return argCount_; }

  // The text, spelt out, handed to `out` in consecutive pieces of at most
  // 16 KiB and a placeholder.
  void WriteText(const std::function<void(std::string_view)>& out) const;
  std::string Text() const;
  // Calls `f` with each argument in placeholder order until it returns
  // false; returns false when stopped. Packed arguments are decoded one at
  // a time into a scratch value: `f` must not keep the reference.
  bool ForEachArg(const std::function<bool(const json::Value&)>& f) const;
  std::vector<json::Value> Args() const;
  // The arguments as the arrays that hold them, in order, for a writer that
  // reads the items where they lie: `f` gets each array and its items are
  // the next arguments. Stops when `f` returns false, and returns false then.
  bool ForEachArgArray(const std::function<bool(const json::Value&)>& f) const;

 private:
  // The placeholders for arguments first .. first+count-1 go at byte `at`
  // of the text.
  struct run {
    size_t at;
    size_t first;
    size_t count;
  };
  // Arguments in order: an array of their own, packed where its items allow
  // it, or a list of the tree's.
  struct chunk {
    json::Value own = json::Value::Array();
    const json::Value* shared = nullptr;
    std::shared_ptr<const void> keep;
    bool alone = false;  // holds one value that must not be packed
    const json::Value& items() const { return shared != nullptr ? *shared : own; }
  };
  void push(json::Value&& v);
  void appendMore(std::string_view text);

  bool numbered_;
  // The text in chunks: the first grows as a string does, up to kTextChunk,
  // and every later one is made at that size. A statement of a scope of
  // many keys runs to megabytes, and one string growing by doubling holds
  // its old and new buffers while it copies, and half its room unused.
  static constexpr size_t kTextChunk = 65536;
  struct textChunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t room = 0;
    std::string_view view() const { return {bytes.get(), size}; }
  };
  std::vector<textChunk> text_;
  size_t size_ = 0;
  std::vector<run> runs_;
  std::vector<chunk> args_;
  size_t argCount_ = 0;
};

}  // namespace palimbra::gen

// A SQL statement and its bound arguments as the SQL back ends build them,
// held at about the size of the values it binds: a list's placeholders are
// one run (where they start and how many) rather than text, and the
// arguments are kept packed as the reader keeps a list of scalars, rather
// than as one 56-byte value each. A list of a million numbers then costs its
// packed bytes once, where spelt out it would be nine bytes of placeholder
// text and two values per number.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace palimbra::gen {

class SQLStatement {
 public:
  // Placeholders are $1, $2, ... when `numbered`, else ?.
  explicit SQLStatement(bool numbered = true) : numbered_(numbered) {}

  // Appends text that holds no placeholder.
  void Append(std::string_view text) { text_ += text; }
  void Append(char c) { text_ += c; }
  // Appends one placeholder, bound to `v`.
  void Bind(json::Value v);
  // Appends the placeholders of a list, separated by ", ": one for each
  // value bound with BindItem until EndList.
  void BeginList();
  void BindItem(json::Value v);
  void EndList();

  size_t ArgCount() const { return argCount_; }

  // The text, spelt out, handed to `out` in consecutive pieces of at most a
  // few kilobytes (or the length of the longest text appended at once).
  void WriteText(const std::function<void(std::string_view)>& out) const;
  std::string Text() const;
  // Calls `f` with each argument in placeholder order until it returns
  // false; returns false when stopped. Packed arguments are decoded one at
  // a time into a scratch value: `f` must not keep the reference.
  bool ForEachArg(const std::function<bool(const json::Value&)>& f) const;
  std::vector<json::Value> Args() const;

 private:
  // The placeholders for arguments first .. first+count-1 go at text_[at].
  struct run {
    size_t at;
    size_t first;
    size_t count;
  };
  void push(json::Value v);
  void placeholder(std::string& out, size_t n) const;

  bool numbered_;
  std::string text_;
  std::vector<run> runs_;
  // Arrays of arguments in order, packed where their items allow it; a long
  // text has one of its own, so that it stays shared rather than copied in.
  std::vector<json::Value> args_;
  size_t argCount_ = 0;
  bool lastAlone_ = false;  // the last array holds one value that must not be packed
};

}  // namespace palimbra::gen

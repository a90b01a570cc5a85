#include "gen/statement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "text/number.h"

namespace palimbra::gen {

namespace {

// Pieces of text handed out at once: large enough that a writer's per-call
// cost vanishes, small enough to be no memory at all.
constexpr size_t kPiece = 16384;

// The decimal digits of a placeholder number, counted up in place: a run of
// a million placeholders is then a million increments, not a million
// conversions.
class counter {
 public:
  explicit counter(size_t n) {
    auto res = std::to_chars(buf_ + 1, buf_ + sizeof(buf_), n);
    len_ = static_cast<size_t>(res.ptr - (buf_ + 1));
  }
  std::string_view digits() const { return {buf_ + 1, len_}; }
  // Copies the digits to `p`, which has room for kMaxDigits bytes: a copy
  // of fixed size, whatever the length.
  static constexpr size_t kMaxDigits = 20;
  size_t CopyTo(char* p) const {
    std::memcpy(p, buf_ + 1, kMaxDigits);
    return len_;
  }
  void Next() {
    for (size_t i = len_; i-- > 0;) {
      if (buf_[1 + i] != '9') {
        ++buf_[1 + i];
        return;
      }
      buf_[1 + i] = '0';
    }
    // All nines: one digit more, a 1 followed by zeros.
    buf_[1] = '1';
    std::memset(buf_ + 2, '0', len_);
    ++len_;
  }

 private:
  char buf_[24] = {};
  size_t len_ = 0;
};

// The placeholders of one list, separated by ", ", made in a block on the
// stack, a few stores each: a million of them are most of the text of such
// a statement. Kept out of line, so that only a statement with a list has
// the block on its stack.
[[gnu::noinline]] void writePlaceholders(bool numbered, size_t first, size_t count,
                                         const std::function<void(std::string_view)>& out) {
  char buf[kPiece + 8 + counter::kMaxDigits];
  counter n(first);
  size_t used = 0;
  for (size_t i = 0; i < count; ++i, n.Next()) {
    if (i > 0) {
      buf[used] = ',';
      buf[used + 1] = ' ';
      used += 2;
    }
    if (numbered) {
      buf[used] = '$';
      used += 1 + n.CopyTo(buf + used + 1);
    } else {
      buf[used++] = '?';
    }
    if (used >= kPiece) {
      out(std::string_view(buf, used));
      used = 0;
    }
  }
  if (used > 0) out(std::string_view(buf, used));
}

}  // namespace

SQLStatement::SQLStatement(const SQLStatement& o)
    : numbered_(o.numbered_), runs_(o.runs_), args_(o.args_), argCount_(o.argCount_) {
  for (const textChunk& c : o.text_) appendMore(c.view());
}

SQLStatement& SQLStatement::operator=(const SQLStatement& o) {
  if (this != &o) *this = SQLStatement(o);
  return *this;
}

void SQLStatement::appendMore(std::string_view text) {
  while (!text.empty()) {
    if (text_.empty() || text_.back().size == text_.back().room) {
      // The first chunk doubles up to a whole chunk; the others are made
      // whole.
      if (text_.size() == 1 && text_.back().room < kTextChunk) {
        textChunk& first = text_.back();
        const size_t room = std::min(kTextChunk, std::max(first.room * 2, first.size + text.size()));
        auto bytes = std::make_unique_for_overwrite<char[]>(room);
        std::memcpy(bytes.get(), first.bytes.get(), first.size);
        first.bytes = std::move(bytes);
        first.room = room;
      } else {
        const size_t room = text_.empty() ? std::min(kTextChunk, std::max<size_t>(256, text.size())) : kTextChunk;
        text_.push_back(textChunk{std::make_unique_for_overwrite<char[]>(room), 0, room});
      }
    }
    textChunk& last = text_.back();
    const size_t n = std::min(text.size(), last.room - last.size);
    std::memcpy(last.bytes.get() + last.size, text.data(), n);
    last.size += n;
    size_ += n;
    text.remove_prefix(n);
  }
}

void SQLStatement::push(json::Value&& v) {
  ++argCount_;
  // A number built in code has no literal to pack; its shortest JSON text
  // reads back as the same double (a negative zero as 0, which is how every
  // back end binds and writes it anyway).
  if (v.IsNumber() && !v.IsInt() && v.literal().empty() && std::isfinite(v.AsDouble())) {
    v = json::Value::NumberLiteral(text::FormatJSONNumber(v.AsDouble()));
  }
  const bool alone = (v.IsString() && v.str().size() >= json::Value::kShareFrom) || v.IsInt() || v.IsArray() ||
                     v.IsObject() || (v.IsNumber() && v.literal().empty());
  if (alone || args_.empty() || args_.back().alone || args_.back().shared != nullptr) {
    args_.emplace_back();
    args_.back().alone = alone;
  }
  if (alone) {
    args_.back().own.Push(std::move(v));
  } else {
    args_.back().own.PushCompact(std::move(v));
  }
}

void SQLStatement::Bind(json::Value v) {
  if (numbered_) {
    const counter n(argCount_ + 1);
    char buf[32];
    buf[0] = '$';
    const std::string_view digits = n.digits();
    std::memcpy(buf + 1, digits.data(), digits.size());
    Append(std::string_view(buf, digits.size() + 1));
  } else {
    Append('?');
  }
  push(std::move(v));
}

void SQLStatement::BeginList() { runs_.push_back(run{size_, argCount_ + 1, 0}); }

void SQLStatement::BindItem(json::Value&& v) {
  push(std::move(v));
  ++runs_.back().count;
}

void SQLStatement::BindList(const json::Value& list, std::shared_ptr<const void> keep) {
  const size_t n = list.size();
  runs_.push_back(run{size_, argCount_ + 1, n});
  args_.emplace_back();
  args_.back().shared = &list;
  args_.back().keep = std::move(keep);
  argCount_ += n;
}

void SQLStatement::WriteText(const std::function<void(std::string_view)>& out) const {
  // The text from byte `from` to byte `to`, read on through the chunks from
  // where the last call stopped: calls come in ascending order.
  size_t chunk = 0;
  size_t chunkStart = 0;
  auto literal = [&](size_t from, size_t to) {
    while (from < to) {
      while (from >= chunkStart + text_[chunk].size) chunkStart += text_[chunk++].size;
      const std::string_view c = text_[chunk].view().substr(from - chunkStart);
      const size_t n = std::min({kPiece, to - from, c.size()});
      out(c.substr(0, n));
      from += n;
    }
  };
  size_t from = 0;
  for (const run& r : runs_) {
    literal(from, r.at);
    from = r.at;
    writePlaceholders(numbered_, r.first, r.count, out);
  }
  literal(from, size_);
}

std::string SQLStatement::Text() const {
  std::string out;
  size_t size = size_;
  for (const run& r : runs_) size += r.count * (numbered_ ? 4 + counter(r.first + r.count).digits().size() : 3);
  out.reserve(size);
  WriteText([&](std::string_view piece) { out += piece; });
  return out;
}

bool SQLStatement::ForEachArg(const std::function<bool(const json::Value&)>& f) const {
  for (const chunk& c : args_) {
    json::ItemCursor items(c.items());
    while (const json::Value* v = items.Next()) {
      if (!f(*v)) return false;
    }
  }
  return true;
}

bool SQLStatement::ForEachArgArray(const std::function<bool(const json::Value&)>& f) const {
  for (const chunk& c : args_) {
    if (!f(c.items())) return false;
  }
  return true;
}

std::vector<json::Value> SQLStatement::Args() const {
  std::vector<json::Value> out;
  out.reserve(argCount_);
  ForEachArg([&](const json::Value& v) {
    out.push_back(v);
    return true;
  });
  return out;
}

}  // namespace palimbra::gen

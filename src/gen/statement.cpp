#include "gen/statement.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "text/number.h"

namespace palimbra::gen {

namespace {

// Pieces of text handed out at once: large enough that a writer's per-call
// cost vanishes, small enough to be no memory at all.
constexpr size_t kPiece = 16384;

}  // namespace

void SQLStatement::placeholder(std::string& out, size_t n) const {
  if (!numbered_) {
    out += '?';
    return;
  }
  char buf[24];
  buf[0] = '$';
  auto end = std::to_chars(buf + 1, buf + sizeof(buf), n).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

void SQLStatement::push(json::Value v) {
  ++argCount_;
  // A number built in code has no literal to pack; its shortest JSON text
  // reads back as the same double (a negative zero as 0, which is how every
  // back end binds and writes it anyway).
  if (v.IsNumber() && !v.IsInt() && v.literal().empty() && std::isfinite(v.AsDouble())) {
    v = json::Value::NumberLiteral(text::FormatJSONNumber(v.AsDouble()));
  }
  const bool alone = (v.IsString() && v.str().size() >= json::Value::kShareFrom) || v.IsInt() || v.IsArray() ||
                     v.IsObject() || (v.IsNumber() && v.literal().empty());
  if (alone) {
    args_.push_back(json::Value::Array());
    args_.back().Push(std::move(v));
    lastAlone_ = true;
    return;
  }
  if (args_.empty() || lastAlone_) {
    args_.push_back(json::Value::Array());
    lastAlone_ = false;
  }
  args_.back().PushCompact(std::move(v));
}

void SQLStatement::Bind(json::Value v) {
  placeholder(text_, argCount_ + 1);
  push(std::move(v));
}

void SQLStatement::BeginList() { runs_.push_back(run{text_.size(), argCount_ + 1, 0}); }

void SQLStatement::BindItem(json::Value v) {
  push(std::move(v));
  ++runs_.back().count;
}

void SQLStatement::EndList() {}

void SQLStatement::WriteText(const std::function<void(std::string_view)>& out) const {
  const std::string_view text = text_;
  auto literal = [&](size_t from, size_t to) {
    for (; from < to; from += kPiece) out(text.substr(from, std::min(kPiece, to - from)));
  };
  std::string buf;
  size_t from = 0;
  for (const run& r : runs_) {
    literal(from, r.at);
    from = r.at;
    for (size_t i = 0; i < r.count; ++i) {
      if (i > 0) buf += ", ";
      placeholder(buf, r.first + i);
      if (buf.size() >= kPiece) {
        out(buf);
        buf.clear();
      }
    }
    if (!buf.empty()) {
      out(buf);
      buf.clear();
    }
  }
  literal(from, text.size());
}

std::string SQLStatement::Text() const {
  std::string out;
  size_t size = text_.size();
  for (const run& r : runs_) {
    for (size_t i = 0; i < r.count; ++i) size += numbered_ ? 3 + std::to_string(r.first + i).size() : 3;
  }
  out.reserve(size);
  WriteText([&](std::string_view piece) { out += piece; });
  return out;
}

bool SQLStatement::ForEachArg(const std::function<bool(const json::Value&)>& f) const {
  for (const json::Value& chunk : args_) {
    json::ItemCursor items(chunk);
    while (const json::Value* v = items.Next()) {
      if (!f(*v)) return false;
    }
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

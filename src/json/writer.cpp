#include "json/writer.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "text/number.h"

namespace palimbra::json {
namespace {
const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t ValidSeq(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}
// Bytes written as they are inside a string: printable ASCII other than the
// quote and the backslash, and, when escaping for HTML, other than < > &.
constexpr std::array<bool, 256> plainBytes(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  return t;
}
constexpr std::array<bool, 256> kPlain = plainBytes(false);
constexpr std::array<bool, 256> kPlainHTMLSafe = plainBytes(true);

// The end of the run of plain bytes that starts at s[i]. Long texts are
// most of a large response's bytes, so sixteen are tested at a time: a
// signed compare below 0x20 catches both control bytes and every byte from
// 0x80 up, which the table also leaves out.
size_t plainRunEnd(std::string_view s, size_t i, bool html, const std::array<bool, 256>& plain) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i special =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if (html) {
      special = _mm_or_si128(
          special, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    }
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#else
  (void)html;
#endif
  while (i < s.size() && plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

namespace {

// True when the bytes from s[i] to the end are the start of a multi-byte
// sequence that more bytes could still complete: a lead byte followed only by
// continuation bytes, fewer than it needs.
bool mayContinue(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  if (c >= 0xE0 && c <= 0xEF) n = 3;
  if (c >= 0xF0 && c <= 0xF4) n = 4;
  if (n == 0 || i + n <= s.size()) return false;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// Appends the escaped contents of `s`, without quotes. Unless `last`, a
// multi-byte sequence that the next piece of the same string may complete is
// left unwritten; the bytes written are returned. Each byte is decided by at
// most the three after it, so a text escaped in pieces this way comes out as
// it would whole.
size_t appendEscaped(std::string& out, std::string_view s, bool html, bool last) {
  // Bytes that need no escape go out in runs, not one call per byte.
  const std::array<bool, 256>& plain = html ? kPlainHTMLSafe : kPlain;
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = plainRunEnd(s, i, html, plain);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = ValidSeq(s, i);
      if (n == 0) {
        if (!last && mayContinue(s, i)) return i;
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
      if (html && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Escaping esc) {
  const bool html = esc == Escaping::HTMLSafe;
  const std::array<bool, 256>& plain = html ? kPlainHTMLSafe : kPlain;
  // Most texts (every key) need no escape: written with their quotes in one
  // piece, after one check for room.
  const size_t first = plainRunEnd(s, 0, html, plain);
  if (first == s.size()) {
    const size_t at = out.size();
    // A long text keeps the room after it that the escaping path leaves: the
    // few bytes written next must not double a buffer of its size.
    if (out.capacity() - at < s.size() + 2) out.reserve(at + s.size() + (s.size() >= 4096 ? s.size() / 16 : 0) + 2);
    out.resize_and_overwrite(at + s.size() + 2, [&](char* p, size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, s.data(), s.size());
      p[at + 1 + s.size()] = '"';
      return at + s.size() + 2;
    });
    return;
  }
  // A long text would otherwise grow the output by doubling, holding up to
  // twice its size; a little room covers the usual few escapes.
  if (s.size() >= 4096) out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out.push_back('"');
  out.append(s.data(), first);
  appendEscaped(out, s.substr(first), html, true);
  out.push_back('"');
}

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth_) * 2, ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_.push_back(',');
  first_ = false;
  if (pretty_) Newline();
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  ++depth_;
  first_ = true;
}

void Writer::EndObject() {
  --depth_;
  if (pretty_ && !first_) Newline();
  out_.push_back('}');
  first_ = false;
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  ++depth_;
  first_ = true;
}

void Writer::EndArray() {
  --depth_;
  if (pretty_ && !first_) Newline();
  out_.push_back(']');
  first_ = false;
}

void Writer::Key(std::string_view k) {
  BeforeValue();
  AppendString(out_, k, esc_);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s, esc_);
}

void Writer::BeginString() {
  BeforeValue();
  out_.push_back('"');
}

void Writer::StringPiece(std::string_view s) {
  const bool html = esc_ == Escaping::HTMLSafe;
  // A sequence held back from the last piece is finished byte by byte from
  // this one; it is at most four bytes long.
  while (!pending_.empty() && !s.empty()) {
    pending_.push_back(s.front());
    s.remove_prefix(1);
    pending_.erase(0, appendEscaped(out_, pending_, html, false));
  }
  if (!pending_.empty()) return;
  const size_t used = appendEscaped(out_, s, html, false);
  pending_.assign(s.substr(used));
}

void Writer::EndString() {
  appendEscaped(out_, pending_, esc_ == Escaping::HTMLSafe, true);
  pending_.clear();
  out_.push_back('"');
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t i) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", i);
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

failure::Status Writer::Number(double d) {
  if (!std::isfinite(d)) {
    return failure::Fail(failure::Errorf("json: unsupported value: {}", text::FormatG(d)));
  }
  BeforeValue();
  text::AppendJSONNumber(out_, d);
  return {};
}

failure::Status Writer::Write(const ItemView& item) {
  if (item.value != nullptr) return Write(*item.value);
  switch (item.kind) {
    case Kind::Null:
      Null();
      return {};
    case Kind::Bool:
      Bool(item.boolean);
      return {};
    case Kind::String:
      String(item.text);
      return {};
    case Kind::Number:
      // A whole number's literal is the text its value is written as.
      if (item.PlainInteger()) {
        BeforeValue();
        out_ += item.text;
        return {};
      }
      return Number(item.Number());
    default:
      return {};
  }
}

// A list of plain integers is its literals joined by commas, written a
// block at a time; the text is drained after the same items as item by item.
failure::Status Writer::writeIntegers(ItemCursor& items) {
  BeforeValue();  // the first item's comma, when the array has items already
  const size_t until = drain_ ? drain_bytes_ : SIZE_MAX;
  while (items.AppendIntegers(out_, ",", until) > 0) {
    if (auto s = Drain(); !s) return s;
  }
  return {};
}

failure::Status Writer::WriteItems(const Value& array) {
  ItemCursor items(array);
  if (!pretty_ && array.PlainIntegerItems()) return writeIntegers(items);
  ItemView item;
  while (items.NextView(item)) {
    if (auto s = Write(item); !s) return s;
    if (drain_ && out_.size() >= drain_bytes_ && !drain_()) return failure::Fail(failure::Error("json: output closed"));
  }
  return {};
}

failure::Status Writer::Write(const Value& root) {
  // An explicit stack: documents may nest as deep as the reader allows on
  // whatever thread calls us.
  struct Frame {
    const Value* v;
    size_t next = 0;
    std::vector<const Member*> order;  // maps only: sorted, last repeat kept
    // Arrays only. Packed items are scalars, written from the bytes the
    // view points at before the cursor moves on.
    std::optional<ItemCursor> items;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Value& v) -> failure::Status {
    switch (v.kind()) {
      case Kind::Null:
        Null();
        return {};
      case Kind::Bool:
        Bool(v.AsBool());
        return {};
      case Kind::Number:
        if (v.IsInt()) {
          Int(v.AsInt());
          return {};
        }
        return Number(v.AsDouble());
      case Kind::String:
        String(v.str());
        return {};
      case Kind::Array:
        BeginArray();
        // Generated documents are a few levels deep: one allocation for
        // the stack rather than one per level it grows by.
        if (stack.capacity() == 0) stack.reserve(8);
        stack.push_back(Frame{.v = &v, .next = 0, .order = {}, .items = ItemCursor(v)});
        return {};
      case Kind::Object: {
        BeginObject();
        if (stack.capacity() == 0) stack.reserve(8);
        Frame f{.v = &v, .next = 0, .order = {}, .items = std::nullopt};
        if (v.IsMap()) {
          // Sorted by key, stably, and cut to the last of each repeated key,
          // in one list.
          std::vector<const Member*>& ms = f.order;
          ms.reserve(v.members().size());
          for (const Member& m : v.members()) ms.push_back(&m);
          auto less = [](const Member* a, const Member* b) { return a->first < b->first; };
          if (ms.size() <= 16) {
            // The usual map of a few keys: sorted in place, no buffer.
            for (size_t i = 1; i < ms.size(); ++i) {
              const Member* m = ms[i];
              size_t j = i;
              for (; j > 0 && less(m, ms[j - 1]); --j) ms[j] = ms[j - 1];
              ms[j] = m;
            }
          } else {
            std::stable_sort(ms.begin(), ms.end(), less);
          }
          size_t kept = 0;
          for (size_t i = 0; i < ms.size(); ++i) {
            if (i + 1 < ms.size() && ms[i + 1]->first == ms[i]->first) continue;
            ms[kept++] = ms[i];
          }
          ms.resize(kept);
        }
        stack.push_back(std::move(f));
        return {};
      }
    }
    return {};
  };
  if (auto s = enter(root); !s) return s;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value& v = *f.v;
    const Value* child = nullptr;
    if (v.IsArray()) {
      if (!pretty_ && f.items->index() == 0 && v.PlainIntegerItems()) {
        if (auto s = writeIntegers(*f.items); !s) return s;
      }
      ItemView item;
      if (!f.items->NextView(item)) {
        EndArray();
        stack.pop_back();
        continue;
      }
      child = item.value;
      if (child == nullptr) {
        // A packed scalar, written from its bytes as they lie.
        if (auto s = Write(item); !s) return s;
        if (drain_ && out_.size() >= drain_bytes_ && !drain_()) {
          return failure::Fail(failure::Error("json: output closed"));
        }
        continue;
      }
    } else {
      const size_t count = v.IsMap() ? f.order.size() : v.members().size();
      if (f.next < count) {
        const Member& m = v.IsMap() ? *f.order[f.next] : v.members()[f.next];
        ++f.next;
        Key(m.first);
        child = &m.second;
      } else {
        EndObject();
        stack.pop_back();
        continue;
      }
    }
    if (auto s = enter(*child); !s) return s;
    if (auto s = Drain(); !s) return s;
  }
  return {};
}

failure::Status Writer::Drain() {
  if (drain_ && out_.size() >= drain_bytes_ && !drain_()) return failure::Fail(failure::Error("json: output closed"));
  return {};
}

failure::Result<std::string> Encode(const Value& v, bool pretty, Escaping esc) {
  std::string out;
  Writer w(out, pretty, esc);
  if (auto s = w.Write(v); !s) return failure::Fail(s.error());
  return out;
}

}  // namespace palimbra::json

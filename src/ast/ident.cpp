#include "ast/ident.h"

#include <algorithm>
#include <array>

namespace palimbra::ast {

namespace {

// Sorted so membership is a binary search over read-only data; nothing needs
// building at start-up.
constexpr std::array<std::string_view, 127> kReserved = {
    "all",
    "analyse",
    "analyze",
    "and",
    "any",
    "array",
    "as",
    "asc",
    "asymmetric",
    "authorization",
    "between",
    "binary",
    "both",
    "by",
    "case",
    "cast",
    "check",
    "collate",
    "column",
    "condition",
    "constraint",
    "create",
    "cross",
    "current_date",
    "current_role",
    "current_time",
    "current_timestamp",
    "current_user",
    "database",
    "default",
    "deferrable",
    "delete",
    "desc",
    "describe",
    "distinct",
    "do",
    "drop",
    "else",
    "end",
    "except",
    "exists",
    "explain",
    "false",
    "fetch",
    "float",
    "for",
    "foreign",
    "from",
    "full",
    "function",
    "grant",
    "group",
    "groups",
    "having",
    "in",
    "index",
    "initially",
    "inner",
    "insert",
    "int",
    "integer",
    "intersect",
    "interval",
    "into",
    "is",
    "join",
    "key",
    "keys",
    "leading",
    "left",
    "like",
    "limit",
    "lines",
    "localtime",
    "localtimestamp",
    "lock",
    "match",
    "natural",
    "not",
    "null",
    "offset",
    "on",
    "only",
    "or",
    "order",
    "outer",
    "over",
    "partition",
    "placing",
    "primary",
    "range",
    "rank",
    "read",
    "references",
    "rename",
    "replace",
    "returning",
    "right",
    "rows",
    "schema",
    "select",
    "session_user",
    "show",
    "similar",
    "some",
    "symmetric",
    "system",
    "table",
    "then",
    "to",
    "trailing",
    "true",
    "union",
    "unique",
    "unlock",
    "update",
    "usage",
    "user",
    "using",
    "values",
    "variadic",
    "verbose",
    "when",
    "where",
    "window",
    "with",
    "write",
};

// The order is by byte, so "_" comes before the lower-case letters and a word before its own
// extensions (localtime, localtimestamp). If the array size is raised without adding a word, the
// empty entry left at the end fails this check too.
static_assert(std::is_sorted(kReserved.begin(), kReserved.end()), "reserved words must stay sorted for binary search");

// Sizes the folding buffer for both lists. A longer word added to either one would never be found
// until this grows.
constexpr size_t kLongestReserved = 17;  // current_timestamp

// Names that PostgreSQL or MySQL/MariaDB read as a call of a built-in
// function when written bare, without parentheses. As a column name left
// unquoted, the query would compare the function's value instead of the
// column, so they are quoted like reserved words. The reserved list already
// holds current_date, current_role, current_time, current_timestamp,
// current_user, localtime, localtimestamp, session_user and user.
constexpr std::array<std::string_view, 6> kBareFunctions = {
    "current_catalog",  // PostgreSQL
    "current_schema",   // PostgreSQL
    "system_user",      // PostgreSQL 16
    "utc_date",         // MySQL, MariaDB
    "utc_time",         // MySQL, MariaDB
    "utc_timestamp",    // MySQL, MariaDB
};

static_assert(std::is_sorted(kBareFunctions.begin(), kBareFunctions.end()), "kept sorted for binary search");

// What a byte is to an identifier: one table read per byte, since every
// column of a statement (a scope of many keys: tens of thousands) is
// checked and quoted byte by byte.
enum byteClass : uint8_t { kOther, kWordStart, kDigit, kDot };
constexpr std::array<uint8_t, 256> byteClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kWordStart;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kWordStart;
  t['_'] = kWordStart;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['.'] = kDot;
  return t;
}
constexpr std::array<uint8_t, 256> kByteClass = byteClasses();

}  // namespace

namespace {
// For each first letter, the lengths (as bits) of the listed words that
// start with it: most segments are ruled out by one test, without a search.
template <size_t N>
constexpr std::array<uint32_t, 26> lengthsByFirstLetter(const std::array<std::string_view, N>& words) {
  std::array<uint32_t, 26> t{};
  for (std::string_view w : words) t[static_cast<size_t>(w[0] - 'a')] |= uint32_t{1} << w.size();
  return t;
}
constexpr std::array<uint32_t, 26> kReservedLengths = lengthsByFirstLetter(kReserved);
constexpr std::array<uint32_t, 26> kBareFunctionLengths = lengthsByFirstLetter(kBareFunctions);
static_assert(kLongestReserved < 32, "lengths are kept as bits of a 32-bit word");

template <size_t N>
bool inWordList(const std::array<std::string_view, N>& words, const std::array<uint32_t, 26>& lengths,
                std::string_view segment) {
  if (segment.empty() || segment.size() > kLongestReserved) return false;
  const char first = static_cast<char>(segment[0] | 0x20);
  if (first < 'a' || first > 'z' ||
      (lengths[static_cast<size_t>(first - 'a')] & (uint32_t{1} << segment.size())) == 0) {
    return false;
  }
  // ASCII folding is enough: every listed word is ASCII, and a non-ASCII
  // byte can never fold into one.
  char buf[kLongestReserved];
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // Most probes differ in their first byte, which is compared inline; the
  // rest of the order is string_view's (unsigned bytes).
  auto less = [](std::string_view a, std::string_view b) {
    if (a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    return a < b;
  };
  return std::binary_search(words.begin(), words.end(), std::string_view(buf, segment.size()), less);
}
}  // namespace

bool IsReservedWord(std::string_view segment) { return inWordList(kReserved, kReservedLengths, segment); }

bool IsBareFunctionName(std::string_view segment) { return inWordList(kBareFunctions, kBareFunctionLengths, segment); }

bool ValidIdentPath(std::string_view path) {
  // Every segment non-empty, of word bytes, and not starting with a digit.
  bool segmentStart = true;
  for (const char c : path) {
    const uint8_t k = kByteClass[static_cast<unsigned char>(c)];
    if (k == kDot) {
      if (segmentStart) return false;
      segmentStart = true;
      continue;
    }
    if (k == kOther || (segmentStart && k == kDigit)) return false;
    segmentStart = false;
  }
  return !segmentStart;
}

bool IdentQuoter::NeedsQuoting(std::string_view segment) const {
  if (always || segment.empty()) return true;
  if (kByteClass[static_cast<unsigned char>(segment[0])] != kWordStart) return true;
  for (const char c : segment) {
    const uint8_t k = kByteClass[static_cast<unsigned char>(c)];
    if (k != kWordStart && k != kDigit) return true;
  }
  return IsReservedWord(segment) || IsBareFunctionName(segment);
}

std::string IdentQuoter::quote(std::string_view segment) const {
  if (!NeedsQuoting(segment)) return std::string(segment);
  std::string out;
  out.reserve(segment.size() + open.size() + close.size() + 2);
  out.append(open);
  // An empty closing quote would be found at pos every time without advancing it, so the loop
  // below would never end.
  if (close.empty()) {
    out.append(segment);
  } else {
    size_t pos = 0;
    while (true) {
      size_t hit = segment.find(close, pos);
      if (hit == std::string_view::npos) break;
      // Copies up to and including the quote found, then adds it once more. With double quotes,
      // a"b is hit at 1, giving a"" and then the tail b, so the result is "a""b".
      out.append(segment.substr(pos, hit - pos + close.size()));
      out.append(close);
      pos = hit + close.size();
    }
    out.append(segment.substr(pos));
  }
  out.append(close);
  return out;
}

// Each segment is judged alone: public.order becomes public."order" under kDoubleQuoter. A dot
// always separates, even one meant as part of a name, and an empty path comes out as an empty pair
// of quotes.
std::string QuoteIdentPath(std::string_view path, const IdentQuoter& q) {
  if (path.find('.') == std::string_view::npos) return q.quote(path);
  std::string out;
  out.reserve(path.size() + 8);
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out.append(q.quote(seg));
    if (dot == std::string_view::npos) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

}  // namespace palimbra::ast

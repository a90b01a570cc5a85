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

static_assert(std::is_sorted(kReserved.begin(), kReserved.end()), "reserved words must stay sorted for binary search");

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

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordByte(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_'; }

bool validIdent(std::string_view seg) {
  if (seg.empty() || IsAsciiDigit(seg[0])) return false;
  return std::all_of(seg.begin(), seg.end(), IsWordByte);
}

}  // namespace

namespace {
template <size_t N>
bool inWordList(const std::array<std::string_view, N>& words, std::string_view segment) {
  if (segment.empty() || segment.size() > kLongestReserved) return false;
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

bool IsReservedWord(std::string_view segment) { return inWordList(kReserved, segment); }

bool IsBareFunctionName(std::string_view segment) { return inWordList(kBareFunctions, segment); }

bool ValidIdentPath(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!validIdent(seg)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool IdentQuoter::NeedsQuoting(std::string_view segment) const {
  if (always || segment.empty()) return true;
  if (IsReservedWord(segment) || IsBareFunctionName(segment)) return true;
  if (!std::all_of(segment.begin(), segment.end(), IsWordByte)) return true;
  return IsAsciiDigit(segment[0]);
}

std::string IdentQuoter::quote(std::string_view segment) const {
  if (!NeedsQuoting(segment)) return std::string(segment);
  std::string out;
  out.reserve(segment.size() + open.size() + close.size() + 2);
  out.append(open);
  if (close.empty()) {
    out.append(segment);
  } else {
    size_t pos = 0;
    while (true) {
      size_t hit = segment.find(close, pos);
      if (hit == std::string_view::npos) break;
      out.append(segment.substr(pos, hit - pos + close.size()));
      out.append(close);
      pos = hit + close.size();
    }
    out.append(segment.substr(pos));
  }
  out.append(close);
  return out;
}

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

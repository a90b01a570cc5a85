/*
 * Checks the regular expression of a comparison against the policy and turns each objection into a
 * finding. checkRegexPolicy asks a RegexPolicy about the field, then measures the pattern, then
 * hands it to UnsafeRegexShape, which walks the bytes with one flag per open group. quantifierAt
 * and endOfCharClass tell that walk how far to jump. groupStart repeats the walk to locate the
 * offending group, so both must read escapes, classes and parentheses alike. The shape found is a
 * view into the pattern, which describeUnsafeRegex copies into the message.
 */
#include "validate/regex.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/accessors.h"
#include "text/quote.h"
#include "text/space.h"
#include "text/utf8.h"

namespace palimbra::validate {

namespace {

constexpr size_t kExcerptBytes = 40;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where to cut s so that at most `max` bytes remain, without splitting a
// well-formed multi-byte character.
size_t CutPoint(std::string_view s, size_t max) {
  // Needs s.size() > max, because the byte at max is read to see whether the cut falls inside a
  // character.
  size_t k = max;
  // A UTF-8 sequence has at most three continuation bytes.
  while (k > 0 && max - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  if (k == max) return max;
  const text::DecodedRune d = text::DecodeRune(s.substr(k));
  // With max 40 and a two-byte character at 39, k steps back to 39 and 39 + 2 > 40, so the cut is
  // 39. Ill-formed bytes decode with width 1 and are cut at max.
  if (d.width > 1 && k + d.width > max) return k;
  return max;
}

// Where the group closed by the ")" at `close` opens: the last "(" before it
// that opened at depth `depth`, read with the same rules as the scan.
size_t groupStart(std::string_view p, size_t close, size_t depth) {
  // Mirrors open.size() in UnsafeRegexShape. A later group at the same depth overwrites start: for
  // "(x)(a+)+" with close 6 and depth 1, start is first 0, then 3.
  size_t level = 0;
  size_t start = 0;
  size_t i = 0;
  while (i < close) {
    switch (p[i]) {
      case '\\':
        i += 2;
        break;
      case '[':
        i = endOfCharClass(p, i);
        break;
      case '(':
        if (++level == depth) start = i;
        ++i;
        break;
      case ')':
        // An unmatched ")" leaves the level at zero, as the main scan ignores it too; otherwise
        // the depths would disagree.
        if (level > 0) --level;
        ++i;
        break;
      default:
        ++i;
    }
  }
  return start;
}

}  // namespace

size_t skipQuantifierModifier(std::string_view pattern, size_t i) {
  if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '+')) return i + 1;
  return i;
}

Quantifier quantifierAt(std::string_view p, size_t i) {
  const size_t n = p.size();
  if (i >= n) return {QuantifierKind::kNone, i};
  QuantifierKind kind;
  size_t end;
  switch (p[i]) {
    case '*':
    case '+':
      kind = QuantifierKind::kUnbounded;
      end = i + 1;
      break;
    case '?':
      kind = QuantifierKind::kBounded;
      end = i + 1;
      break;
    case '{': {
      size_t j = i + 1;
      const size_t digits = j;
      while (j < n && IsDigit(p[j])) ++j;
      // Without a leading digit, as in "{,5}", the brace is an ordinary character. Digits are
      // skipped but not converted, so a huge count cannot overflow.
      if (j == digits || j >= n) return {QuantifierKind::kNone, i};
      if (p[j] == '}') {
        kind = QuantifierKind::kBounded;
        end = j + 1;
        break;
      }
      if (p[j] != ',') return {QuantifierKind::kNone, i};
      ++j;
      const size_t upper = j;
      while (j < n && IsDigit(p[j])) ++j;
      if (j >= n || p[j] != '}') return {QuantifierKind::kNone, i};
      // No digits after the comma, as in "{2,}", means no upper limit; "{2,5}" is bounded.
      kind = j == upper ? QuantifierKind::kUnbounded : QuantifierKind::kBounded;
      end = j + 1;
      break;
    }
    default:
      return {QuantifierKind::kNone, i};
  }
  return {kind, skipQuantifierModifier(p, end)};
}

size_t endOfCharClass(std::string_view p, size_t i) {
  const size_t n = p.size();
  size_t j = i + 1;
  if (j < n && p[j] == '^') ++j;
  if (j < n && p[j] == ']') ++j;
  while (j < n) {
    if (p[j] == '\\') {
      // Hops over an escaped "]". A trailing backslash takes j past the end, which is why n is
      // returned below rather than j.
      j += 2;
      continue;
    }
    if (p[j] == ']') return j + 1;
    ++j;
  }
  return n;
}

// Reports a group only when it holds an unbounded quantifier and is itself repeated without limit.
// In "((a+)b)*" the "+" flags the inner group, closing that group flags the outer one, and the
// final "*" makes the whole text the result. "(a+){2,3}" passes, since its outer repetition is
// bounded.
std::optional<std::string_view> UnsafeRegexShape(std::string_view p) {
  const size_t n = p.size();
  // One bit per open group (whether it holds an unbounded quantifier): a
  // pattern may be nothing but nested groups, and a record per group would
  // cost many times its bytes. The start of the one group a finding quotes
  // is found again by a second scan.
  std::vector<bool> open;
  size_t i = 0;
  while (i < n) {
    switch (p[i]) {
      case '\\':
        i += 2;
        break;
      case '[':
        i = endOfCharClass(p, i);
        break;
      case '(':
        open.push_back(false);
        ++i;
        break;
      case ')': {
        if (open.empty()) {
          ++i;
          break;
        }
        const bool hasUnbounded = open.back();
        const Quantifier q = quantifierAt(p, i + 1);
        const bool unbounded = q.kind == QuantifierKind::kUnbounded;
        if (unbounded && hasUnbounded) {
          // Must run before pop_back: open.size() still counts the group being closed, which is
          // the depth groupStart expects.
          const size_t start = groupStart(p, i, open.size());
          return p.substr(start, q.end - start);
        }
        open.pop_back();
        // The parent inherits the flag from the group's content or from its own quantifier, so
        // "((ab)*)+" is caught although the inner group contains none.
        if (!open.empty() && (unbounded || hasUnbounded)) open.back() = true;
        // Skips the modifier along with the quantifier, so the "+" of "(ab)?+" is not taken for an
        // unbounded quantifier of the parent.
        i = q.kind == QuantifierKind::kNone ? i + 1 : q.end;
        break;
      }
      case '*':
      case '+':
        if (!open.empty()) open.back() = true;
        ++i;
        break;
      case '{': {
        const Quantifier q = quantifierAt(p, i);
        if (q.kind == QuantifierKind::kUnbounded && !open.empty()) open.back() = true;
        i = q.kind == QuantifierKind::kNone ? i + 1 : q.end;
        break;
      }
      default:
        ++i;
    }
  }
  return std::nullopt;
}

std::string describeUnsafeRegex(std::string_view shape) {
  std::string excerpt;
  if (shape.size() > kExcerptBytes) {
    excerpt.assign(shape.substr(0, CutPoint(shape, kExcerptBytes)));
    // The ellipsis comes on top of the 40 bytes and adds three more in UTF-8.
    excerpt += "\u2026";
  } else {
    excerpt.assign(shape);
  }
  // The doubled braces are fmt escapes and print as {1,20}.
  return fmt::format(
      "regex pattern {} nests an unbounded quantifier inside a quantified group, which can take "
      "exponential time to evaluate; rewrite it with a bounded repetition such as {{1,20}}",
      text::TrimSpace(excerpt));
}

// Both sets hold views of the policy's own strings, and policy_ is a reference, so the policy must
// outlive this object and its lists must stay unchanged.
RegexPolicy::RegexPolicy(const config::Policy& p) : policy_(p) {
  deny_.reserve(p.DenyRegexOn.size());
  for (const std::string& f : p.DenyRegexOn) deny_.insert(f);
  allow_.reserve(p.AllowRegexOn.size());
  for (const std::string& f : p.AllowRegexOn) allow_.insert(f);
}

bool RegexPolicy::Denied(std::string_view field) const { return deny_.contains(field); }

bool RegexPolicy::Allowed(std::string_view field) const { return allow_.empty() || allow_.contains(field); }

const std::string& RegexPolicy::AllowList() const {
  // Joined on the first request and kept, so many refused comparisons share one join. The returned
  // reference lives as long as this object.
  if (!allow_text_) {
    std::string s;
    for (size_t i = 0; i < policy_.AllowRegexOn.size(); ++i) {
      if (i) s += ", ";
      s += policy_.AllowRegexOn[i];
    }
    allow_text_ = std::move(s);
  }
  return *allow_text_;
}

void checkRegexPolicy(Findings& out, const RegexPolicy& rp, const config::Config& cfg, std::string_view path,
                      const ast::Condition& node) {
  const std::string& field = node.Field;
  // Denial wins: a field on both lists gets only the denied finding. Neither finding ends the
  // check, so the pattern is still examined below.
  if (rp.Denied(field)) {
    out.Add(Finding::RegexDenied, std::string(path), field,
            fmt::format("regex is denied on field {} by policy", text::QuoteClipped(field)));
  } else if (!rp.Allowed(field)) {
    out.Add(Finding::RegexNotAllowed, std::string(path), field,
            fmt::format("regex is not enabled on field {} (policy.allowRegexOn lists: {})", text::QuoteClipped(field),
                        rp.AllowList()));
  }
  if (!node.Value || !node.Value->V || !node.Value->V->IsString()) return;
  const std::string& pattern = node.Value->V->str();
  const int64_t limit = config::EffectiveMaxRegexLength(cfg.Policy);
  // A limit of zero or less switches the length test off. The size is counted in bytes, and the
  // cast is exact because limit is positive here.
  if (limit > 0 && pattern.size() > static_cast<uint64_t>(limit)) {
    out.Add(Finding::RegexPatternLong, std::string(path), field,
            fmt::format("regex pattern is {} characters, above the limit of {}", pattern.size(), limit));
    // An overlong pattern is not scanned for its shape, so it yields one pattern finding at most.
    return;
  }
  if (auto shape = UnsafeRegexShape(pattern)) {
    out.Add(Finding::RegexUnsafe, std::string(path), field, describeUnsafeRegex(*shape));
  }
}

std::vector<ValidationError> checkRegexPolicy(const config::Config& cfg, std::string_view path,
                                              const ast::Condition& node) {
  Findings out;
  // Builds the lookup sets anew on each call; a caller with many comparisons should share one
  // RegexPolicy through the other overload.
  RegexPolicy rp(cfg.Policy);
  checkRegexPolicy(out, rp, cfg, path, node);
  return out.Take();
}

}  // namespace palimbra::validate

// Internal to the validate subsystem: only its own files and its tests include it.
// Regular-expression safety and policy for the `regex` operator.
//
// A pattern is sent to the database as written, so before that we check
// that the policy permits regular expressions on the field, that the pattern
// is within the length limit, and that its shape does not invite
// catastrophic backtracking: a quantified group that itself contains an
// unbounded quantifier, such as (a+)+. The shape test is a single linear scan
// over the bytes; it compiles nothing and depends on no regex engine, so a
// hostile pattern costs the same as a harmless one of the same length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ast/ast.h"
#include "config/records.h"
#include "validate/errors.h"

namespace palimbra::validate {

enum class QuantifierKind { kNone, kBounded, kUnbounded };

struct Quantifier {
  QuantifierKind kind;
  size_t end;  // index just after the quantifier and its modifier; the start when kNone
};

// The quantifier starting at byte i: *, +, ?, {n}, {n,} or {n,m}, followed
// optionally by one lazy or possessive modifier (? or +).
Quantifier quantifierAt(std::string_view pattern, size_t i);

// Index just after a trailing ? or + at i, else i.
size_t skipQuantifierModifier(std::string_view pattern, size_t i);

// Given i at a "[", the index just after the class's closing "]" (or the
// end of the pattern when the class is unterminated). A "]" right after the
// "[" or "[^" is a member; "\" escapes the next byte.
size_t endOfCharClass(std::string_view pattern, size_t i);

// The first dangerous sub-pattern, from the group's "(" through its
// quantifier, as a view into `pattern`; nullopt when the pattern is safe.
std::optional<std::string_view> UnsafeRegexShape(std::string_view pattern);

// The message of a regex_unsafe finding. Shapes over 40 bytes are cut to 40
// bytes and "…" is appended; the cut steps back to the start of a UTF-8
// character it would split, so the excerpt is never ill-formed by our doing.
std::string describeUnsafeRegex(std::string_view shape);

// The policy's regex field lists, looked up in constant time. Policies may
// list many fields and every regex comparison consults them.
class RegexPolicy {
 public:
  explicit RegexPolicy(const config::Policy& p);
  // Listed in denyRegexOn (exact match).
  bool Denied(std::string_view field) const;
  // allowRegexOn is empty or lists the field (exact match).
  bool Allowed(std::string_view field) const;
  // allowRegexOn joined with ", ", as messages show it.
  const std::string& AllowList() const;

 private:
  const config::Policy& policy_;
  std::unordered_set<std::string_view> deny_;
  std::unordered_set<std::string_view> allow_;
  mutable std::optional<std::string> allow_text_;
};

// The findings for a comparison whose operator is regex, at `path`: at most
// one of regex_denied / regex_not_allowed, then at most one of
// regex_pattern_long / regex_unsafe when the value is a text.
std::vector<ValidationError> checkRegexPolicy(const config::Config& cfg, std::string_view path,
                                              const ast::Condition& node);
void checkRegexPolicy(Findings& out, const RegexPolicy& rp, const config::Config& cfg, std::string_view path,
                      const ast::Condition& node);

}  // namespace palimbra::validate

// Unicode case mapping and comparison of UTF-8 text.
//
// ToLower and ToUpper map per code point with the simple (one-to-one)
// Unicode mappings, so a text never changes its number of characters: "ß"
// stays "ß" in ToUpper. That is how database engines fold text in LOWER()
// and UPPER(), so it is the right mapping wherever our text meets theirs.
// FullLower and FullUpper apply the full mappings instead, which is how
// stored text that was cased by an application usually reads. Ill-formed
// bytes are not passed through; each becomes U+FFFD, so the result is always
// valid UTF-8.

#pragma once

#include <string>
#include <string_view>

namespace palimbra::text {

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Full Unicode case mapping: the unconditional special mappings ("ß" upper
// is "SS", "ﬁ" is "FI", "İ" lower is "i" + U+0307) and the final-sigma rule
// ("ΣΑΣ" lower is "σας"); no language-specific rules.
std::string FullLower(std::string_view s);
std::string FullUpper(std::string_view s);

// True when a and b are equal under simple Unicode case folding: code point
// by code point, two characters match when they are equal or share their
// lower-case or their upper-case mapping ("K" (Kelvin sign) matches "k", "ſ"
// matches "S"). Ill-formed bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// True when s is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace palimbra::text

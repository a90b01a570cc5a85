// White space as a reader sees it: the Unicode space characters, so that a
// no-break or ideographic space counts as blank wherever a text is trimmed.
#pragma once

#include <string_view>

namespace palimbra::text {

bool IsSpaceRune(char32_t r);
// `s` without the white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Whether `s` is empty or only white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace palimbra::text

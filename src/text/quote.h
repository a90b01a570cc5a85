// Double-quoted rendering of a text for messages: how every message quotes
// a name or value the caller gave.
//
// Printable characters stay as they are, including non-ASCII letters and
// emoji, so a message stays readable in the caller's language. Everything
// that could confuse a reader or a terminal is escaped: the quote and the
// backslash, control characters, invisible and unassigned code points, and
// each byte of ill-formed UTF-8 (as \x.. with lower-case hex), so the output
// is always well-formed UTF-8 whatever the input.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace palimbra::text {

// Returns s in double quotes with backslash escapes:
//   \" \\ \a \b \f \n \r \t \v for those characters;
//   \xhh for other bytes below 0x20, for 0x7f and for ill-formed bytes;
//   \uhhhh or \Uhhhhhhhh for code points that are not printable (control,
//   format, private-use, unassigned, line and paragraph separators, and all
//   spaces other than U+0020).
std::string Quote(std::string_view s);

// Texts from a request that messages quote are cut to this many bytes.
inline constexpr size_t kMaxEchoBytes = 1024;

// Quote(s) while s has at most max bytes. A longer s is cut before max bytes
// (at the start of a UTF-8 sequence, so no character is split) and the cut
// is marked with its full length: "abc"... (1048576 bytes). Messages that
// repeat a request's text stay small when the text is huge.
std::string QuoteClipped(std::string_view s, size_t max = kMaxEchoBytes);

// Appends Quote(s) to out.
void AppendQuoted(std::string& out, std::string_view s);

// Returns s with every regular-expression metacharacter (\.+*?()|[]{}^$)
// preceded by a backslash, so the result matches s literally. Other bytes,
// including non-ASCII ones, are copied unchanged.
std::string QuoteMeta(std::string_view s);

// True when the code point is printed as itself by Quote: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace palimbra::text

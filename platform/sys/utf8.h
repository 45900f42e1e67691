// The one UTF-8 decoder: anything that shows or writes text that came from outside
// (file names, JSON output) decodes it here, so every place agrees on what a broken
// sequence becomes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the start of s (n > 0 bytes). Returns the bytes taken (1..4)
// and the code point in *cp. A sequence that is not well-formed (Unicode 3.9, table 3-7)
// gives U+FFFD for its maximal subpart: the longest prefix that could still begin a
// well-formed sequence, at least one byte. So FF FE 80 is three replacements, and
// E2 82 followed by 'A' is one replacement and then 'A'.
size_t utf8_decode(const unsigned char* s, size_t n, char32_t* cp);

// s with every ill-formed part replaced by U+FFFD (EF BF BD); valid text is unchanged.
std::string utf8_sanitize(std::string_view s);

// True when s is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// Appends code point cp (at most U+10FFFF, no surrogates) to out as UTF-8.
void utf8_append(std::string& out, char32_t cp);

// UTF-8 to wide characters (one code point each) and back, for the window's texts. Ill-formed
// input becomes U+FFFD as utf8_decode says; a wide character that is no code point (a
// surrogate, or above U+10FFFF) becomes U+FFFD too.
std::wstring utf8_to_wide(std::string_view s);
std::string wide_to_utf8(std::wstring_view w);

}  // namespace sys

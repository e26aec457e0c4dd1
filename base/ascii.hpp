// Character classes of ASCII, whatever the locale, for the grammar of URLs and settings. The C
// library's <cctype> gives the same answers in the "C" locale the program runs in, from tables
// that an idle program would otherwise map for this alone.
#pragma once

namespace base::ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAlnum(char c) { return isDigit(c) || isAlpha(c); }
constexpr bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace base::ascii

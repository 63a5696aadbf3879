#pragma once
// Blanks at the ends of header values, lists and source lines.

#include <string_view>

namespace murla {

// `text` without the characters of `blanks` at either end: space and horizontal tab, the
// blanks of header values and lists, unless the caller names others.
std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t");
// Every blank: what forwarded headers, proxy lists and source lines may be padded with.
inline constexpr std::string_view kWhitespace = " \t\n\r\v\f";

}  // namespace murla

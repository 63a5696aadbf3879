#pragma once
// UTF-8 stepping and widths in code points.

#include <cstddef>
#include <string_view>

namespace murla {

// A byte that does not start a valid UTF-8 sequence decodes as this, with length 1.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes consumed, at least 1
};

// Decodes the code point that starts at byte `pos` (which must be < text.size()).
CodePoint decodeUtf8(std::string_view text, std::size_t pos);

// Width of `text` in code points; each invalid byte counts as one.
std::size_t codePointCount(std::string_view text);

}  // namespace murla

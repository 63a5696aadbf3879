#include "text/utf8.h"

namespace murla {

namespace {

constexpr CodePoint kInvalid{kInvalidCodePoint, 1};

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

CodePoint decodeUtf8(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return {lead, 1};

    std::size_t length;
    char32_t value;
    // The smallest value of each length and the second byte's bounds reject overlong
    // forms, surrogates and values above U+10FFFF without a separate pass.
    unsigned char secondMin = 0x80;
    unsigned char secondMax = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) secondMin = 0xA0;  // overlong below U+0800
        if (lead == 0xED) secondMax = 0x9F;  // U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) secondMin = 0x90;  // overlong below U+10000
        if (lead == 0xF4) secondMax = 0x8F;  // above U+10FFFF
    } else {
        return kInvalid;
    }
    // Subtracting keeps the test free of overflow, as pos lies below the size. It also guards the
    // reads below: E2 80 at the end of the text lacks its third byte and is invalid.
    if (text.size() - pos < length) return kInvalid;

    const auto second = static_cast<unsigned char>(text[pos + 1]);
    if (second < secondMin || second > secondMax) return kInvalid;
    // Each further byte adds six bits: E2 80 A8 starts as 2, becomes 0x80 here and 0x2028 in the
    // loop.
    value = (value << 6) | (second & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        if (!isContinuation(byte)) return kInvalid;
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length};
}

std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        // ASCII skips the decoder; otherwise the length is at least 1, so the loop ends.
        pos += byte < 0x80 ? 1 : decodeUtf8(text, pos).length;
    }
    return count;
}

}  // namespace murla

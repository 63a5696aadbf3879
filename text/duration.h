#pragma once
// Durations as the HTTP layer's lines write them.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace murla {

// A duration's text in room of its own, with its width in code points (the micro sign
// is two bytes and one code point), for a line that pads it without counting again.
struct DurationText {
    std::array<char, 40> bytes{};
    std::uint8_t size = 0;
    std::uint8_t width = 0;

    std::string_view view() const { return {bytes.data(), size}; }
};

// The compact duration form: 0s, 1ns, 52.1µs, 1.5ms, 1m0s, 1h2m3.5s.
DurationText durationText(std::chrono::nanoseconds duration);
void appendDuration(std::string& out, std::chrono::nanoseconds duration);

}  // namespace murla

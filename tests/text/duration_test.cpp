// The latency as the access log writes it: the unit that keeps it short.

#include "text/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

namespace murla {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
    std::chrono::nanoseconds duration;
    std::string_view text;
};

TEST(DurationForm, FromZeroToHours) {
    const DurationCase cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {52100ns, "52.1\u00b5s"},
        {999999ns, "999.999\u00b5s"},
        {1ms, "1ms"},
        {1500us, "1.5ms"},
        {3ms, "3ms"},
        {1234567ns, "1.234567ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1s + 1ns, "1.000000001s"},
        {59s + 999ms, "59.999s"},
        {60s, "1m0s"},
        {61s + 500ms, "1m1.5s"},
        {59min + 59s, "59m59s"},
        {1h, "1h0m0s"},
        {1h + 2min + 3s + 500ms, "1h2m3.5s"},
        {100h + 5s, "100h0m5s"},
        {-1500us, "-1.5ms"},
    };
    for (const auto& [duration, text] : cases) {
        std::string out = "latency ";
        appendDuration(out, duration);
        EXPECT_EQ(out, "latency " + std::string(text)) << duration.count() << "ns";
    }
}

}  // namespace
}  // namespace murla

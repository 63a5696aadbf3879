/*
 * Keeps the process-wide run mode in one atomic: settleRunMode picks it from the environment and
 * runMode reads it back.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/server.h"

namespace murla {
namespace {

std::atomic<RunMode> currentMode{RunMode::Debug};

}  // namespace

void settleRunMode() {
    const char* raw = std::getenv("MURLA_MODE");
    // getenv gives null for an unset variable, and a string_view must not be built from null, so
    // unset becomes empty text and selects debug.
    const std::string_view value = raw == nullptr ? std::string_view{} : raw;
    if (value.empty() || value == "debug") {
        setRunMode(RunMode::Debug);
    } else if (value == "release") {
        setRunMode(RunMode::Release);
    } else if (value == "test") {
        setRunMode(RunMode::Test);
    } else {
        std::string line = "murla mode unknown: ";
        line.append(value);
        line.push_back('\n');
        // Nothing else may precede this line, so it bypasses every writer.
        [[maybe_unused]] auto written = ::write(2, line.data(), line.size());
        std::exit(2);
    }
}

void setRunMode(RunMode mode) {
    // Relaxed order suffices because no other data is published through the mode.
    currentMode.store(mode, std::memory_order_relaxed);
}

RunMode runMode() {
    return currentMode.load(std::memory_order_relaxed);
}

}  // namespace murla

// The run mode, settled once from MURLA_MODE before anything is written.

#include "logging/run_mode.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace murla {
namespace {

std::atomic<RunMode> currentMode{RunMode::Debug};

}  // namespace

void settleRunMode(std::string_view value, int unknownStatus) {
    if (value.empty() || value == "debug") {
        setRunMode(RunMode::Debug);
    } else if (value == "release") {
        setRunMode(RunMode::Release);
    } else if (value == "test") {
        setRunMode(RunMode::Test);
    } else {
        std::string line = "murla mode unknown: ";
        line.append(value);
        // Nothing else may precede this line, so it bypasses every writer.
        logging::endWithBareLine(unknownStatus, logging::Level::Error, line);
    }
}

void setRunMode(RunMode mode) {
    currentMode.store(mode, std::memory_order_relaxed);
}

RunMode runMode() {
    return currentMode.load(std::memory_order_relaxed);
}

}  // namespace murla

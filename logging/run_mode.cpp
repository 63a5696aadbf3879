// The run mode, set once from MURLA_MODE before anything is written.

#include "logging/run_mode.h"

#include <atomic>

namespace murla {
namespace {

std::atomic<RunMode> currentMode{RunMode::Debug};

}  // namespace

void setRunMode(RunMode mode) {
    currentMode.store(mode, std::memory_order_relaxed);
}

RunMode runMode() {
    return currentMode.load(std::memory_order_relaxed);
}

}  // namespace murla

#pragma once
// The run mode: debug prints the HTTP layer's notices, release and test do not.

#include <cstdint>

namespace murla {

enum class RunMode : std::uint8_t { Debug, Release, Test };

// Set once during process initialisation from MURLA_MODE (see startup/settings.h).
void setRunMode(RunMode mode);
RunMode runMode();

}  // namespace murla

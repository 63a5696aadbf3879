#pragma once
// The run mode: debug prints the frame's notices, release and test do not.

#include <cstdint>
#include <string_view>

namespace murla {

enum class RunMode : std::uint8_t { Debug, Release, Test };

// Settles the mode from MURLA_MODE's value, once, during process initialisation: unset
// or empty selects debug, exactly "debug", "release" or "test" selects that mode. Any
// other value writes "murla mode unknown: <value>" to standard error (at error priority
// on the journal) and exits with `unknownStatus`.
void settleRunMode(std::string_view mode, int unknownStatus = 2);
void setRunMode(RunMode mode);
RunMode runMode();

}  // namespace murla

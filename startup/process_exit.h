#pragma once
// The exit status of a configuration error, and the termination signals of a process
// that is PID 1.

#include <optional>
#include <string_view>

namespace murla {

// MURLA_CONFIG_EXIT_STATUS's value `configured` when it is a decimal from 1 to 255: the
// status with which a setting that cannot be read ends the process, so that a service
// manager can tell a settings error from a port that cannot be had. Nothing when it is
// unset or anything else, which leaves each setting its own status.
std::optional<int> configuredExitStatus(std::string_view configured);

// As PID 1 (a container's init) the kernel drops signals that have no handler, so
// SIGTERM and SIGINT get one that ends the process as their default action would
// report it: exit status 128 + the signal. Anywhere else nothing is installed.
void endOnTerminationAsInit();

}  // namespace murla

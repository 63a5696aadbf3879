#pragma once
// murlactl check: the start's checks on a set of settings, without starting.

#include "startup/settings.h"

namespace murla::control {

// Runs every check the start runs before it listens or fetches, in the start's order,
// writing each problem's line to standard error as the service would and one summary
// line to standard output (what would run; never a secret). Returns the status the
// start would end with: 0 when it would go on to serve.
int checkStart(const Settings& settings);

}  // namespace murla::control

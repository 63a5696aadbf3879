#pragma once
// The termination signals taken by a thread of their own for an orderly stop.

#include <cstddef>

namespace murla {

// With an orderly stop (MURLA_STOP_TIMEOUT set), SIGTERM and SIGINT are blocked on this thread and
// every thread started after it (so it runs before any other starts) and taken by a thread of their
// own: while serving, the first stops serving in order and a second cuts that stop short; before
// serving, one ends the process as its default action would. Unset, nothing changes.
void takeTerminationSignals(bool orderlyStop);
// After an orderly stop: status 0 when every connection was answered, otherwise a
// warning naming how many were cut and status 1.
[[noreturn]] void endAfterStop(std::size_t cut);

}  // namespace murla

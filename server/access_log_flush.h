#pragma once
// The buffered access log's one call from the loop (MURLA_ACCESS_LOG_BUFFERED=1).

namespace murla {

// Writes the access-log lines this thread holds, in one write, in the order they
// came. A loop calls it before each wait; it does nothing when none are held.
void flushAccessLog();

}  // namespace murla

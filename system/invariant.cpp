// A broken invariant: one line on standard error, then abort, for a core and a trace.

#include "system/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace murla {

void invariantBroken(const char* condition, const char* file, int line) noexcept {
    std::fprintf(stderr, "murla: invariant broken: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

}  // namespace murla

#include "token/instant.h"

#include <time.h>

namespace murla {

Instant now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Instant{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec)};
}

}  // namespace murla

#pragma once
// The build's version and the source revision it was built from, as murla_build_info
// and murlactl version report them.

#include "metrics/metrics.h"

namespace murla {

metrics::BuildInfo buildInfo();

}  // namespace murla

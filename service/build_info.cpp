#include "service/build_info.h"

#include "source_revision.h"

namespace murla {

metrics::BuildInfo buildInfo() {
    return {MURLA_VERSION, MURLA_REVISION};
}

}  // namespace murla

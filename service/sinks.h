#pragma once
// The credentials' sinks, started for the keepers that have one, their failures counted
// in the metrics.

#include <memory>
#include <optional>
#include <vector>

#include "metrics/metrics.h"
#include "service/credentials.h"
#include "token/sink.h"

namespace murla {

// Starts a sink for each keeper whose entry in `sinks` (one per keeper, in their order)
// has one; their failures count into `metrics` when there are metrics. Before loadToken,
// as observers are added; the sinks must outlive every change of the held tokens.
std::vector<SinkPointer> startSinks(Credentials& credentials,
                                    const std::vector<std::optional<SinkSettings>>& sinks,
                                    const std::shared_ptr<metrics::Metrics>& metrics);

}  // namespace murla

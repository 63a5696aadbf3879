// The credentials' sinks and their counts.

#include "service/sinks.h"

#include <utility>

namespace murla {

std::vector<SinkPointer> startSinks(Credentials& credentials,
                                    const std::vector<std::optional<SinkSettings>>& sinks,
                                    const std::shared_ptr<metrics::Metrics>& metrics) {
    std::vector<SinkPointer> started;
    // Stops at the shorter of the two lists, so a keeper past the end of `sinks` gets no sink.
    for (std::size_t index = 0; index < credentials.keepers.size() && index < sinks.size();
         ++index) {
        // A skipped keeper leaves no gap in the result: with entries {none, set}, started[0] is
        // the second keeper's sink, and its failures still count under index 1, the keeper's own.
        if (!sinks[index]) continue;
        SinkEvents events;
        if (metrics) {
            events.writeFailed = [metrics, index] {
                metrics::countSinkWriteFailure(*metrics, index);
            };
            events.commandFailed = [metrics, index] {
                metrics::countSinkCommandFailure(*metrics, index);
            };
        }
        started.push_back(startSink(*credentials.keepers[index], *sinks[index], std::move(events)));
    }
    return started;
}

}  // namespace murla

#pragma once
// The orderly stop: asked for from any thread, and how serving and each of its loops
// take part in it.

#include <chrono>
#include <cstddef>

#include "server/loop/loop.h"
#include "server/serving/serve.h"

namespace murla {

struct IoThread;
struct ServingState;

// Asks the serving phase (serveConfigured, when it has a stop timeout) to stop in order:
// it accepts no more at once, answers the requests already read, closes idle
// connections at once and the others after their answer, and returns when none is
// left or the stop timeout has passed; asked again, it cuts the ones left at once.
// Callable from any thread; false when no such serving runs (not yet, or no more).
bool stopServingInOrder();

// After serveConfigured returned: whether an orderly stop ended it, and how many connections
// its limit cut before their answer.
struct StopOutcome {
    bool stopped = false;
    std::size_t cut = 0;
};
StopOutcome stopOutcome();

// Serving's side: the serving that stopServingInOrder stops, while serveConfigured runs
// it; then what ended it.
void offerOrderlyStop(ServingState& serving, std::chrono::seconds limit);
void withdrawOrderlyStop(EndedBy endedBy);
// An orderly stop reached this loop: it accepts no more, closes its idle connections
// and ends keep-alive for the others.
void beginDraining(Loop& loop);
// After each turn of a draining loop: returns when every connection is gone, or cuts
// the ones left once the stop's limit has passed; when it is wanted next.
Clock::time_point drainTurn(IoThread& thread, Clock::time_point wanted);

}  // namespace murla

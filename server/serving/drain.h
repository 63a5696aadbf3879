#pragma once
// The orderly stop, as the start sequence and the signal thread ask for it.

#include <cstddef>

namespace murla {

// Asks the serving phase (`run`, when its server has a stop timeout) to stop in order:
// it accepts no more at once, answers the requests already read, closes idle
// connections at once and the others after their answer, and returns when none is
// left or the stop timeout has passed; asked again, it cuts the ones left at once.
// Callable from any thread; false when no such `run` serves (not yet, or no more).
bool stopServingInOrder();

// After `run` returned: whether an orderly stop ended it, and how many connections
// its limit cut before their answer.
struct StopOutcome {
    bool stopped = false;
    std::size_t cut = 0;
};
StopOutcome stopOutcome();

}  // namespace murla

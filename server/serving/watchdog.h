#pragma once
// The thread that feeds the service manager's watchdog while a listener is served.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace murla {

struct ServingState;

// Runs for the life of the record; with a zero interval there is no thread at all.
struct Watchdog {
    Watchdog(ServingState& served, std::chrono::microseconds every);
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog();

    ServingState* serving;
    std::chrono::microseconds interval;
    std::mutex mutex;
    std::condition_variable wake;
    bool ending = false;
    std::thread thread;
};

}  // namespace murla

#pragma once
// One serving of listeners: its settings, the loops that serve now, and what stops them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "server/serving/accept.h"
#include "server/serving/serving_settings.h"

namespace murla {

struct IoThread;

struct ServingState {
    ServingSettings settings;
    // Set by stopServing, also before serving begins: every loop returns.
    std::atomic<bool> stopping{false};
    // The loops serving now, so that a stop can wake them; guarded by `mutex`.
    std::mutex mutex{};
    std::vector<IoThread*> loops{};
    // The listening sockets as the loops accept on them, main ones first; made before
    // the loops and left alone until they have returned.
    std::deque<AcceptingSocket> sockets{};
    // An orderly stop (drain.cpp): begun once, waiting for the answers in progress
    // until `drainUntil` (steady-clock ticks), which a second stop brings forward.
    // `stopBegun` also tells the loops that join serving after it began; each loop that
    // takes part marks its own pool draining when the stop's call reaches it.
    std::atomic<bool> stopBegun{false};
    std::atomic<std::chrono::steady_clock::rep> drainUntil{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    std::atomic<std::size_t> cut{0};    // connections the stop's limit closed unanswered
    std::size_t loopsNotAccepting = 0;  // under `mutex`: all of them, and the sockets close
};

}  // namespace murla

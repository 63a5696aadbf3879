#pragma once
// A keeper's share of the renewals: its settings and what the fetch thread keeps for
// it. The fetch thread (token/renewal.h) alone reads and writes it.

#include <chrono>
#include <cstddef>
#include <optional>

#include "token/instant.h"

namespace murla {

// The renewals' settings, read once at start.
struct RenewalSettings {
    // MURLA_REFRESH_BEFORE, whole seconds: 0 renews nothing in the background.
    std::chrono::seconds refreshBefore{0};
    bool sharedRenewal = false;  // MURLA_SHARED_RENEWAL ("1")
};

struct Renewal;

// A keeper's renewals (its member `renewals`), under the fetch thread's lock in
// token/renewal.cpp: each keeper has its own, so a second keeper shares none of it.
struct RenewalState {
    RenewalSettings settings{};
    Renewal* joinable = nullptr;         // with shared renewal: the one its requests join
    std::optional<Instant> refreshAt{};  // the background renewal's next time, wall clock
    int backgroundFailures = 0;          // in a row
    bool backgroundRunning = false;
    Renewal* reported = nullptr;  // the renewal that reports join, while it runs
    Renewal* forced = nullptr;    // the operator's, which the operator's next asks join
    std::optional<std::chrono::steady_clock::time_point> reportRenewedAt{};  // its start
    std::size_t inFlight = 0;  // this keeper's fetches whose transfer has not ended
};

}  // namespace murla

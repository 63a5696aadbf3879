#pragma once
// The service's metrics: requests by route and status with their durations, token
// renewals by outcome with theirs, token-file write failures, renewals in flight, and
// the figures known only when scraped (the held token's expiry, the build, and the
// process's own from /proc).
//
// Counting is lock-free: requests go to counters of the counting thread's own, renewals
// to atomics. Only a scrape folds them into the Prometheus registry and serializes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla::metrics {

struct Metrics;

// What murla_build_info names: the release and the source revision it was built from.
struct BuildInfo {
    std::string version;
    std::string revision;
};

// Routes are labelled by the paths given here; a request that no route took is
// counted under "unmatched".
std::shared_ptr<Metrics> makeMetrics(const std::vector<std::string>& routes,
                                     const BuildInfo& build);

// Safe from any thread at any time; never waits.
void countRequest(Metrics& metrics, std::string_view route, int status,
                  std::chrono::nanoseconds latency);

enum class RenewalResult : std::uint8_t {
    Ok,        // a token was received and is now held
    Rejected,  // the token service answered, but not with a token
    Failed,    // no usable answer: the request itself failed
};

void countRenewal(Metrics& metrics, RenewalResult result, std::chrono::nanoseconds duration);
void countTokenWriteFailure(Metrics& metrics);
void setRenewalsInFlight(Metrics& metrics, std::int64_t count);

// What only the scraper knows.
struct ScrapeFigures {
    std::optional<std::int64_t> tokenExpiry{};  // Unix seconds; none: no token held
    // Lines the audit trail could not write; none: no trail, and no such metric.
    std::optional<std::uint64_t> auditWriteFailures{};
};

// The Prometheus text exposition format. Scrapes are serialised among themselves and
// never hold up the counting.
std::string scrape(Metrics& metrics, const ScrapeFigures& figures);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace murla::metrics

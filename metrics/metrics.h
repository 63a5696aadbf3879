#pragma once
// The service's metrics: requests by route and status with their durations, token
// renewals by outcome with theirs, token-file write failures, reports of refused tokens,
// renewals in flight, and the figures known only when scraped (the held token's expiry,
// the build, and the process's own from /proc). The token metrics are kept per
// credential.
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

// What the metrics count, fixed when they are made.
struct MetricsLayout {
    // Routes are labelled by the paths given here; a request that no route took is
    // counted under "unmatched".
    std::vector<std::string> routes;
    // The credentials' `credential` labels, indexed as the token counts below take them;
    // the one "" of a broker of one credential labels nothing.
    std::vector<std::string> credentials{""};
    bool tokenReports = false;  // murla_token_refusal_reports_total, for each credential
    // murla_token_denials_total, for each credential: rules or a header guard are set.
    bool denials = false;
    // murla_sink_write_failures_total and murla_sink_command_failures_total, for each
    // credential
    bool sinks = false;
};

std::shared_ptr<Metrics> makeMetrics(const MetricsLayout& layout, const BuildInfo& build);

// Safe from any thread at any time; never waits.
void countRequest(Metrics& metrics, std::string_view route, int status,
                  std::chrono::nanoseconds latency);

enum class RenewalResult : std::uint8_t {
    Ok,        // a token was received and is now held
    Rejected,  // the token service answered, but not with a token
    Failed,    // no usable answer: the request itself failed
};

// What a client's report of a refused token came to.
enum class TokenReportOutcome : std::uint8_t {
    Renewed,         // the reported token was held and is renewed
    AlreadyRenewed,  // another token is held: answered at once
    RateLimited,     // a report's renewal was too recent: 429
    Failed,          // the renewal failed: 502
    BadRequest,      // the body was no report: 400
};

// Why the gate denied a request for a token before its handler ran.
enum class Denial : std::uint8_t {
    Rules,   // the peer's user and groups are not let in
    Header,  // the header guard's header is missing or wrong
};

// `credential` indexes MetricsLayout::credentials.
void countRenewal(Metrics& metrics, RenewalResult result, std::chrono::nanoseconds duration,
                  std::size_t credential = 0);
void countTokenWriteFailure(Metrics& metrics, std::size_t credential = 0);
void countTokenReport(Metrics& metrics, TokenReportOutcome outcome, std::size_t credential = 0);
void countDenial(Metrics& metrics, Denial reason, std::size_t credential = 0);
void countSinkWriteFailure(Metrics& metrics, std::size_t credential = 0);
void countSinkCommandFailure(Metrics& metrics, std::size_t credential = 0);

// What only the scraper knows, for one credential.
struct TokenFigures {
    std::optional<std::int64_t> expiry;  // Unix seconds; none: no token held
    std::int64_t renewalsInFlight = 0;
};

// One for each credential, in MetricsLayout::credentials' order; one missing reads as
// no token and nothing in flight.
struct ScrapeFigures {
    // Lines the audit trail could not write; none: no trail, and no such metric.
    std::optional<std::uint64_t> auditWriteFailures{};
    std::vector<TokenFigures> tokens{};
    std::uint64_t statusLinesDropped = 0;  // since start, by the service manager's side
    // Requests waiting for a change of a token now; none: no waiting, and no such metric.
    std::optional<std::uint64_t> waitingRequests{};
};

// The Prometheus text exposition format. Scrapes are serialised among themselves and
// never hold up the counting.
std::string scrape(Metrics& metrics, const ScrapeFigures& figures);

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace murla::metrics

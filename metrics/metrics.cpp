// Counting and folding. Each io thread counts its requests into a shard of its own, a
// plain block of atomics that only that thread writes, so a request costs a few relaxed
// loads and stores and no lock. A scrape sums the shards and hands the growth since the
// last scrape to the prometheus-cpp metrics, whose own histogram takes a mutex on every
// observation and whose families take one on every look-up of a label set.

#include "metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include "metrics/process_metrics.h"

namespace murla::metrics {
namespace {

using Count = std::atomic<std::uint64_t>;

// Status codes 100 to 599 each have a slot; anything else shares the last.
constexpr int kLowestStatus = 100;
// Slots 0 to 499 stand for the codes 100 to 599 and slot 500 for the rest. The value is also the
// row width of the flat request array, so the index arithmetic of counting and of folding both
// rest on it.
constexpr int kStatusSlots = 501;

// Upper bounds in seconds; one more bucket past the last holds the rest.
// An answer from the held token takes about 10 µs, one that waits on a renewal up to the
// token exchange's 60 s limit: the bounds span both.
const std::vector<double> kRequestBounds = {
    0.000005, 0.00001, 0.000025, 0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
    0.025,    0.05,    0.1,      0.25,    0.5,    1,       2.5,    5,     10,     30,    60};
// Both lists must stay ascending, since bucketOf stops at the first bound that a duration does not
// exceed.
const std::vector<double> kRenewalBounds = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 120};

// The bounds again, in nanoseconds, so that counting compares integers.
std::vector<std::int64_t> inNanoseconds(const std::vector<double>& bounds) {
    std::vector<std::int64_t> out;
    out.reserve(bounds.size());
    for (const double bound : bounds) {
        // Rounded rather than cut off: a product such as 0.000005 * 1e9 need not be exact in
        // binary, and a cast could turn 5000 into 4999.
        out.push_back(std::llround(bound * 1e9));
    }
    return out;
}

// Finds the first bound that nanos does not exceed, so bounds are inclusive, as Prometheus's le
// label means them. With request bounds starting at 5000 and 10000 ns, 10000 lands in bucket 1 and
// 10001 in bucket 2. Past the last bound it returns bounds.size(), the extra bucket.
std::size_t bucketOf(const std::vector<std::int64_t>& bounds, std::int64_t nanos) {
    std::size_t bucket = 0;
    while (bucket < bounds.size() && nanos > bounds[bucket]) {
        ++bucket;
    }
    return bucket;
}

// Only the owning thread writes, so a load and a store suffice where fetch_add would
// lock the bus.
void bump(Count& count, std::uint64_t by = 1) {
    count.store(count.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Relaxed, so a scrape may see a request's status count before its duration. The totals only grow,
// so the next scrape picks up what this one missed.
std::uint64_t read(const Count& count) {
    return count.load(std::memory_order_relaxed);
}

// Each bucket counts only its own durations, not those of the buckets below. There is no separate
// number of observations, as the buckets add up to it. The vector gets its full length at
// construction and must not be resized, because atomics cannot be moved.
struct Histogram {
    std::vector<Count> buckets;  // bounds + 1
    Count sumNanos{0};

    explicit Histogram(std::size_t bounds) : buckets(bounds + 1) {}
};

struct HttpShard {
    // One flat row of kStatusSlots per route: status 200 of route 2 is at 2 * 501 + 100 = 1102.
    std::vector<Count> requests;     // route * kStatusSlots + status slot
    std::deque<Histogram> duration;  // per route; atomics cannot move

    explicit HttpShard(std::size_t routes) : requests(routes * kStatusSlots) {
        for (std::size_t i = 0; i < routes; ++i) {
            duration.emplace_back(kRequestBounds.size());
        }
    }
};

// The growth of a histogram since the last scrape, in prometheus-cpp's terms.
struct Folded {
    // The totals already handed over, bucket by bucket. foldInto subtracts them from the new
    // totals to get the growth.
    std::vector<std::uint64_t> buckets;
    std::uint64_t sumNanos = 0;
};

// Brings a registry histogram up to the given totals by adding only what they gained since the
// last call. The caller must hold the scrape mutex, because folded is plain data.
void foldInto(prometheus::Histogram& target, Folded& folded,
              const std::vector<std::uint64_t>& buckets, std::uint64_t sumNanos) {
    // Empty on the first fold: the resize fills it with zeros, so the first growth is the whole
    // total.
    folded.buckets.resize(buckets.size());
    std::vector<double> growth(buckets.size());
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        // The subtraction is unsigned and relies on totals that never shrink. A bucket at 7 of
        // which 5 were handed over gives 2.
        growth[i] = static_cast<double>(buckets[i] - folded.buckets[i]);
    }
    // The histogram takes one increment per bucket, the one past the last bound included, so
    // growth must be exactly one longer than the bounds the histogram was registered with. The sum
    // goes from nanoseconds to seconds here.
    target.ObserveMultiple(growth, static_cast<double>(sumNanos - folded.sumNanos) / 1e9);
    // Marked as handed over only after the call above, so that an exception from it leaves the
    // growth for the next scrape.
    folded.buckets = buckets;
    folded.sumNanos = sumNanos;
}

// Starts at 1 because 0 is the owner of a thread that has no shard yet.
std::atomic<std::uint64_t> nextIdentity{1};

// These two must equal the number of enumerators of TokenReportOutcome and Denial, whose values
// index the arrays sized by them.
constexpr std::size_t kReportOutcomes = 5;
constexpr std::size_t kDenialReasons = 2;

// A registry counter and what of its atomic total it has been given so far.
struct FoldedCounter {
    prometheus::Counter* counter = nullptr;
    std::uint64_t folded = 0;
};

// Does for a single counter what foldInto does for a histogram. A null counter means that the
// layout did not ask for the series, so its total is left alone.
void foldCounter(FoldedCounter& target, const Count& total) {
    if (target.counter == nullptr) return;
    // Read once and used twice: with a second read for the mark below, an addition between the two
    // would be marked as folded without ever reaching the counter.
    const std::uint64_t now = read(total);
    target.counter->Increment(static_cast<double>(now - target.folded));
    target.folded = now;
}

}  // namespace

// One credential's token counts, and their side in the registry.
struct TokenCounts {
    std::array<Count, 3> renewals{};  // by RenewalResult
    Histogram renewalDuration{kRenewalBounds.size()};
    Count writeFailures{0};
    std::array<Count, kReportOutcomes> reports{};  // by TokenReportOutcome
    std::array<Count, kDenialReasons> denials{};   // by Denial
    Count sinkWriteFailures{0};
    Count sinkCommandFailures{0};

    // Touched by scrapes only, under the scrape mutex.
    std::array<FoldedCounter, 3> renewalCounters{};
    // This and the other raw pointers into the registry are not owned. The families keep their
    // children, and nothing here removes one, so they hold as long as the registry does.
    prometheus::Histogram* renewalHistogram = nullptr;
    Folded renewalFolded;
    FoldedCounter writeFailureCounter;
    std::array<FoldedCounter, kReportOutcomes> reportCounters{};  // none without reports
    std::array<FoldedCounter, kDenialReasons> denialCounters{};   // none without a gate
    FoldedCounter sinkWriteCounter;                               // none without sinks
    FoldedCounter sinkCommandCounter;
    prometheus::Gauge* inFlightGauge = nullptr;
    prometheus::Gauge* expiryGauge = nullptr;
};

// routes, credentials and tokens get their size in makeMetrics and keep it, which is why counting
// threads may read them without a lock. Where both mutexes are needed, scrapeMutex is taken first
// and shardsMutex inside it; the reverse order could deadlock.
struct Metrics {
    const std::uint64_t identity = nextIdentity.fetch_add(1);
    std::vector<std::string> routes;  // the last is "unmatched"
    std::vector<std::string> credentials;
    const std::vector<std::int64_t> requestBounds = inNanoseconds(kRequestBounds);
    const std::vector<std::int64_t> renewalBounds = inNanoseconds(kRenewalBounds);

    std::mutex shardsMutex;  // taken once per thread, and by scrapes
    // Held by pointer so that a shard stays in place when the vector grows, since each counting
    // thread keeps its shard's address. A shard outlives its thread: dropping it would make the
    // sums fall below what was already folded.
    std::vector<std::unique_ptr<HttpShard>> shards;

    std::deque<TokenCounts> tokens;  // by credential; atomics cannot move

    // The registry's side, touched by scrapes only, under the scrape mutex.
    std::mutex scrapeMutex;
    prometheus::Registry registry;
    prometheus::Family<prometheus::Counter>* requestFamily = nullptr;
    // Keyed by the flat index of HttpShard::requests. The value pairs the registry's counter with
    // the total it has been given, and saves a look-up by labels on every scrape.
    std::map<std::size_t, std::pair<prometheus::Counter*, std::uint64_t>> requestChildren;
    std::vector<prometheus::Histogram*> requestDuration;
    std::vector<Folded> requestDurationFolded;
    prometheus::Counter* statusDroppedCounter = nullptr;
    std::uint64_t statusDroppedFolded = 0;
};

namespace {

// Returns the calling thread's shard, making and listing it on the thread's first count. After
// that the call costs one comparison and no lock. A thread remembers one Metrics at a time; on
// changing to another it gets a fresh shard there, and the earlier one stays listed and summed.
HttpShard& localShard(Metrics& metrics) {
    struct Local {
        std::uint64_t owner = 0;
        HttpShard* shard = nullptr;
    };
    // Keyed by identity, not address: a later Metrics may reuse a freed one's address.
    thread_local Local local;
    if (local.owner != metrics.identity) {
        const std::lock_guard lock(metrics.shardsMutex);
        metrics.shards.push_back(std::make_unique<HttpShard>(metrics.routes.size()));
        local = {metrics.identity, metrics.shards.back().get()};
    }
    return *local.shard;
}

// A handful of routes: comparing them beats hashing.
std::size_t routeSlot(const Metrics& metrics, std::string_view route) {
    const std::size_t unmatched = metrics.routes.size() - 1;
    // Settled before the comparison, so that an empty path given in the layout cannot take the
    // requests that no route took.
    if (route.empty()) {
        return unmatched;
    }
    for (std::size_t i = 0; i < unmatched; ++i) {
        if (metrics.routes[i] == route) {
            return i;
        }
    }
    return unmatched;
}

// 200 gives slot 100 and 599 gives 499, while 99 (slot -1) and 600 (slot 500) both fall to the
// last slot. The result is therefore a valid column for whatever int a caller passes.
std::size_t statusSlot(int status) {
    const int slot = status - kLowestStatus;
    return slot >= 0 && slot < kStatusSlots - 1 ? static_cast<std::size_t>(slot) : kStatusSlots - 1;
}

// The inverse of statusSlot: slot 104 reads "204", and the shared last slot reads "other".
std::string statusLabel(std::size_t slot) {
    return slot == kStatusSlots - 1 ? "other" : std::to_string(kLowestStatus + slot);
}

// The way of adding is passed in, so that one routine serves both kinds of count: bump for a
// thread's own shard, addShared for the token counts that several threads may write.
void observe(const std::vector<std::int64_t>& bounds, Histogram& histogram,
             std::chrono::nanoseconds duration, void (*add)(Count&, std::uint64_t)) {
    // A negative duration counts as 0. Cast to unsigned as it is, it would add an enormous figure
    // to the sum.
    const std::int64_t nanos = std::max<std::int64_t>(duration.count(), 0);
    add(histogram.buckets[bucketOf(bounds, nanos)], 1);
    add(histogram.sumNanos, static_cast<std::uint64_t>(nanos));
}

// Any thread may count for a credential, so the addition has to be one atomic step; with bump, two
// at once could lose one. Relaxed order is enough, as no other data is published through these
// counts.
void addShared(Count& count, std::uint64_t by) {
    count.fetch_add(by, std::memory_order_relaxed);
}

// Needs metrics.routes complete, "unmatched" included, because the histograms and their folded
// totals are laid out by its indices.
void registerRequestFamilies(Metrics& metrics) {
    using namespace prometheus;
    metrics.requestFamily = &BuildCounter()
                                 .Name("murla_http_requests_total")
                                 .Help(
                                     "HTTP requests answered on the service port, by route "
                                     "and status.")
                                 .Register(metrics.registry);
    auto& requestDuration = BuildHistogram()
                                .Name("murla_http_request_duration_seconds")
                                .Help("Time from a parsed request to its answer, by route.")
                                .Register(metrics.registry);
    for (const std::string& route : metrics.routes) {
        // Pushed in the order of routes, so that foldRequests finds a route's histogram under the
        // same index as its shard data.
        metrics.requestDuration.push_back(&requestDuration.Add({{"route", route}}, kRequestBounds));
    }
    // The routes' successes exist from the start, so that a rate over them is zero, not
    // absent, before the first request.
    for (std::size_t route = 0; route + 1 < metrics.routes.size(); ++route) {
        const std::size_t slot = route * kStatusSlots + statusSlot(200);
        prometheus::Counter& child = metrics.requestFamily->Add(
            {{"route", metrics.routes[route]}, {"status", statusLabel(statusSlot(200))}});
        // Entered with a folded total of 0, so foldRequests finds the child here and does not add
        // it again.
        metrics.requestChildren.emplace(slot, std::make_pair(&child, 0));
    }
    metrics.requestDurationFolded.resize(metrics.routes.size());
}

// A credential's labels: none for the one credential of a broker without names.
prometheus::Labels credentialLabels(const std::string& credential, prometheus::Labels labels = {}) {
    // The empty name leaves the label out: "" with result "ok" yields only result="ok", while "a"
    // yields both labels.
    if (!credential.empty()) labels.emplace("credential", credential);
    return labels;
}

// Every series exists from the start, for every credential, so that alerts see zeros.
// Always by credential, as the reports: the families are new.
prometheus::Labels namedCredential(const std::string& credential) {
    return {{"credential", credential.empty() ? "default" : credential}};
}

// Fills metrics.tokens, one entry per credential. The families for reports, denials and sinks are
// made only if the layout asks for them; otherwise their counters stay null and foldCounter passes
// over them.
void registerTokenFamilies(Metrics& metrics, const MetricsLayout& layout) {
    using namespace prometheus;
    Registry& registry = metrics.registry;
    auto& renewals = BuildCounter()
                         .Name("murla_token_renewals_total")
                         .Help("Token fetches from the OAuth token service, by result.")
                         .Register(registry);
    auto& durations = BuildHistogram()
                          .Name("murla_token_renewal_duration_seconds")
                          .Help("Time a token fetch took, whatever its result.")
                          .Register(registry);
    auto& writeFailures = BuildCounter()
                              .Name("murla_token_file_write_failures_total")
                              .Help("Token-file writes that failed.")
                              .Register(registry);
    auto& inFlight = BuildGauge()
                         .Name("murla_token_renewals_in_flight")
                         .Help("Token fetches now running.")
                         .Register(registry);
    auto& expiry = BuildGauge()
                       .Name("murla_token_expiry_timestamp_seconds")
                       .Help("Expiry of the held token in Unix seconds; 0 when no token is held.")
                       .Register(registry);
    Family<Counter>* reports =
        layout.tokenReports
            ? &BuildCounter()
                   .Name("murla_token_refusal_reports_total")
                   .Help("Clients' reports of a token the provider refused, by outcome.")
                   .Register(registry)
            : nullptr;
    Family<Counter>* denials =
        layout.denials ? &BuildCounter()
                              .Name("murla_token_denials_total")
                              .Help("Requests for a token denied before it was read, by reason.")
                              .Register(registry)
                       : nullptr;
    // In the order of Denial's enumerators, since the position here picks the count that is
    // exported under the label.
    const std::array<const char*, kDenialReasons> reasons = {"rules", "header"};
    Family<Counter>* sinkWrites = layout.sinks ? &BuildCounter()
                                               .Name("murla_sink_write_failures_total")
                                               .Help("Writes of a token's sink file that failed.")
                                               .Register(registry)
                                        : nullptr;
    Family<Counter>* sinkCommands =
        layout.sinks ? &BuildCounter()
                     .Name("murla_sink_command_failures_total")
                     .Help(
                         "Sink commands that failed: not started, a status other than 0, a "
                         "signal, or past the time limit.")
                     .Register(registry)
              : nullptr;
    // In the order of RenewalResult, and the outcomes below in that of TokenReportOutcome.
    // Reordering either side alone would export counts under the wrong label.
    const std::array<const char*, 3> results = {"ok", "rejected", "failed"};
    const std::array<const char*, kReportOutcomes> outcomes = {
        "renewed", "already_renewed", "rate_limited", "failed", "bad_request"};
    for (const std::string& credential : metrics.credentials) {
        // Appended in the order of credentials, so that a credential's index there is also its
        // index in tokens, which the count functions take.
        TokenCounts& counts = metrics.tokens.emplace_back();
        for (std::size_t i = 0; i < results.size(); ++i) {
            counts.renewalCounters[i].counter =
                &renewals.Add(credentialLabels(credential, {{"result", results[i]}}));
        }
        counts.renewalHistogram = &durations.Add(credentialLabels(credential), kRenewalBounds);
        counts.writeFailureCounter.counter = &writeFailures.Add(credentialLabels(credential));
        counts.inFlightGauge = &inFlight.Add(credentialLabels(credential));
        counts.expiryGauge = &expiry.Add(credentialLabels(credential));
        if (layout.sinks) {
            counts.sinkWriteCounter.counter = &sinkWrites->Add(namedCredential(credential));
            counts.sinkCommandCounter.counter = &sinkCommands->Add(namedCredential(credential));
        }
        // The null test sits in the loop condition, so without the family the loop does not run at
        // all.
        for (std::size_t i = 0; reports != nullptr && i < outcomes.size(); ++i) {
            // Always by credential: the family is new, and a report names the one it is for.
            counts.reportCounters[i].counter =
                &reports->Add({{"credential", credential.empty() ? "default" : credential},
                               {"outcome", outcomes[i]}});
        }
        for (std::size_t i = 0; denials != nullptr && i < reasons.size(); ++i) {
            counts.denialCounters[i].counter =
                &denials->Add({{"credential", credential.empty() ? "default" : credential},
                               {"reason", reasons[i]}});
        }
    }
}

// STATUS= lines the service manager's side dropped: the service's, not a credential's.
void registerStatusFamily(Metrics& metrics) {
    // The empty label set makes one child with no labels, the family's only series.
    metrics.statusDroppedCounter =
        &prometheus::BuildCounter()
             .Name("murla_status_notifications_dropped_total")
             .Help("STATUS= lines not sent because the service manager's socket was full.")
             .Register(metrics.registry)
             .Add({});
}

// Set once and not touched by scrapes, so no pointer to the gauge is kept; the registry owns it.
void registerBuildInfo(Metrics& metrics, const BuildInfo& build) {
    prometheus::BuildGauge()
        .Name("murla_build_info")
        .Help("Always 1; the labels name the build.")
        .Register(metrics.registry)
        .Add({{"version", build.version}, {"revision", build.revision}})
        .Set(1);
}

// Sums all shards into fresh arrays, then hands the registry the difference from the totals folded
// before. Runs under the scrape mutex, which guards the children and the folded totals.
void foldRequests(Metrics& metrics) {
    const std::size_t routes = metrics.routes.size();
    std::vector<std::uint64_t> requests(routes * kStatusSlots);
    std::vector<std::vector<std::uint64_t>> buckets(
        routes, std::vector<std::uint64_t>(kRequestBounds.size() + 1));
    std::vector<std::uint64_t> sums(routes);
    {
        // Held only for the summing, not for the work on the registry below, so that a thread
        // making its first shard waits briefly. Threads that have a shard do not take this lock
        // and go on counting.
        const std::lock_guard lock(metrics.shardsMutex);
        for (const auto& shard : metrics.shards) {
            for (std::size_t i = 0; i < requests.size(); ++i) {
                requests[i] += read(shard->requests[i]);
            }
            for (std::size_t r = 0; r < routes; ++r) {
                const Histogram& histogram = shard->duration[r];
                for (std::size_t b = 0; b < histogram.buckets.size(); ++b) {
                    buckets[r][b] += read(histogram.buckets[b]);
                }
                sums[r] += read(histogram.sumNanos);
            }
        }
    }
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Most combinations of route and status never occur, and skipping them keeps their series
        // out of the output. A total of 0 has no growth to hand over either.
        if (requests[i] == 0) {
            continue;
        }
        auto found = metrics.requestChildren.find(i);
        if (found == metrics.requestChildren.end()) {
            // The index splits back into its parts: 1102 / 501 is route 2, and the remainder 100
            // is the slot of status 200.
            prometheus::Counter& child =
                metrics.requestFamily->Add({{"route", metrics.routes[i / kStatusSlots]},
                                            {"status", statusLabel(i % kStatusSlots)}});
            found = metrics.requestChildren.emplace(i, std::make_pair(&child, 0)).first;
        }
        auto& [child, folded] = found->second;
        child->Increment(static_cast<double>(requests[i] - folded));
        folded = requests[i];
    }
    for (std::size_t r = 0; r < routes; ++r) {
        foldInto(*metrics.requestDuration[r], metrics.requestDurationFolded[r], buckets[r],
                 sums[r]);
    }
}

// figures supplies the two gauges, which are set outright, while everything else is a running
// total of which only the growth is passed on.
void foldTokens(TokenCounts& counts, const TokenFigures& figures) {
    for (std::size_t i = 0; i < counts.renewals.size(); ++i) {
        foldCounter(counts.renewalCounters[i], counts.renewals[i]);
    }
    std::vector<std::uint64_t> buckets;
    for (const Count& bucket : counts.renewalDuration.buckets) {
        buckets.push_back(read(bucket));
    }
    foldInto(*counts.renewalHistogram, counts.renewalFolded, buckets,
             read(counts.renewalDuration.sumNanos));
    foldCounter(counts.writeFailureCounter, counts.writeFailures);
    foldCounter(counts.sinkWriteCounter, counts.sinkWriteFailures);
    foldCounter(counts.sinkCommandCounter, counts.sinkCommandFailures);
    for (std::size_t i = 0; i < counts.reports.size(); ++i) {
        foldCounter(counts.reportCounters[i], counts.reports[i]);
    }
    for (std::size_t i = 0; i < counts.denials.size(); ++i) {
        foldCounter(counts.denialCounters[i], counts.denials[i]);
    }
    counts.inFlightGauge->Set(static_cast<double>(figures.renewalsInFlight));
    counts.expiryGauge->Set(figures.expiry ? static_cast<double>(*figures.expiry) : 0);
}

// Builds a family by hand for a figure that some other place already keeps as a total or a level.
// It goes straight to the serializer, so no folded mark is needed. Any type but Counter is stored
// as a gauge.
prometheus::MetricFamily processFamily(std::string name, std::string help,
                                       prometheus::MetricType type, double value) {
    prometheus::ClientMetric sample;
    if (type == prometheus::MetricType::Counter) {
        sample.counter.value = value;
    } else {
        sample.gauge.value = value;
    }
    return {std::move(name), std::move(help), type, {sample}};
}

// Read afresh for each scrape; a figure that cannot be read is left out, not made 0.
void appendProcessFamilies(std::vector<prometheus::MetricFamily>& families) {
    using prometheus::MetricType;
    const std::optional<ProcessFigures> figures = readProcessFigures();
    if (!figures) return;
    families.push_back(processFamily("process_cpu_seconds_total",
                                     "Total user and system CPU time spent in seconds.",
                                     MetricType::Counter, figures->cpuSeconds));
    families.push_back(processFamily("process_resident_memory_bytes",
                                     "Resident memory size in bytes.", MetricType::Gauge,
                                     figures->residentBytes));
    families.push_back(processFamily("process_virtual_memory_bytes",
                                     "Virtual memory size in bytes.", MetricType::Gauge,
                                     figures->virtualBytes));
    // The two descriptor figures can be missing on their own, so each is tested apart from the
    // rest.
    if (figures->openFds) {
        families.push_back(processFamily("process_open_fds", "Number of open file descriptors.",
                                         MetricType::Gauge, *figures->openFds));
    }
    if (figures->maxFds) {
        families.push_back(processFamily("process_max_fds",
                                         "Maximum number of open file descriptors.",
                                         MetricType::Gauge, *figures->maxFds));
    }
    families.push_back(processFamily("process_start_time_seconds",
                                     "Start time of the process since unix epoch in seconds.",
                                     MetricType::Gauge, figures->startTimeSeconds));
}

}  // namespace

// The order matters: the routes and credentials must be in place before the families are
// registered, as the series and the token counts are laid out from them.
std::shared_ptr<Metrics> makeMetrics(const MetricsLayout& layout, const BuildInfo& build) {
    auto metrics = std::make_shared<Metrics>();
    metrics->routes = layout.routes;
    metrics->routes.emplace_back("unmatched");
    metrics->credentials = layout.credentials;
    // An empty list becomes one unnamed credential, so that index 0, the count functions' default,
    // exists.
    if (metrics->credentials.empty()) metrics->credentials.emplace_back();
    registerRequestFamilies(*metrics);
    registerTokenFamilies(*metrics, layout);
    registerStatusFamily(*metrics);
    registerBuildInfo(*metrics, build);
    return metrics;
}

void countRequest(Metrics& metrics, std::string_view route, int status,
                  std::chrono::nanoseconds latency) {
    HttpShard& shard = localShard(metrics);
    const std::size_t slot = routeSlot(metrics, route);
    // A plain bump is enough because the shard belongs to this thread. Both slots are in range for
    // any input, so the index needs no check.
    bump(shard.requests[slot * kStatusSlots + statusSlot(status)]);
    observe(metrics.requestBounds, shard.duration[slot], latency, bump);
}

// A credential out of range counts nowhere rather than somewhere wrong.
void countRenewal(Metrics& metrics, RenewalResult result, std::chrono::nanoseconds duration,
                  std::size_t credential) {
    if (credential >= metrics.tokens.size()) return;
    TokenCounts& counts = metrics.tokens[credential];
    // The enumerator's value is the index, hence the fixed order of the labels in
    // registerTokenFamilies.
    addShared(counts.renewals[static_cast<std::size_t>(result)], 1);
    observe(metrics.renewalBounds, counts.renewalDuration, duration, addShared);
}

// Counts even when the layout has no sinks; the total then has no registry counter and does not
// appear in a scrape. Reports and denials behave alike.
void countSinkWriteFailure(Metrics& metrics, std::size_t credential) {
    if (credential < metrics.tokens.size()) {
        addShared(metrics.tokens[credential].sinkWriteFailures, 1);
    }
}

void countSinkCommandFailure(Metrics& metrics, std::size_t credential) {
    if (credential < metrics.tokens.size()) {
        addShared(metrics.tokens[credential].sinkCommandFailures, 1);
    }
}

void countTokenWriteFailure(Metrics& metrics, std::size_t credential) {
    if (credential < metrics.tokens.size()) addShared(metrics.tokens[credential].writeFailures, 1);
}

void countTokenReport(Metrics& metrics, TokenReportOutcome outcome, std::size_t credential) {
    if (credential >= metrics.tokens.size()) return;
    addShared(metrics.tokens[credential].reports[static_cast<std::size_t>(outcome)], 1);
}

void countDenial(Metrics& metrics, Denial reason, std::size_t credential) {
    if (credential >= metrics.tokens.size()) return;
    addShared(metrics.tokens[credential].denials[static_cast<std::size_t>(reason)], 1);
}

std::string scrape(Metrics& metrics, const ScrapeFigures& figures) {
    // Held to the end. Two scrapes folding at once could both subtract the same old total and hand
    // over the same growth twice.
    const std::lock_guard lock(metrics.scrapeMutex);
    foldRequests(metrics);
    for (std::size_t i = 0; i < metrics.tokens.size(); ++i) {
        // The caller's list may be shorter than the credentials; the rest get default figures, so
        // their gauges read 0.
        foldTokens(metrics.tokens[i],
                   i < figures.tokens.size() ? figures.tokens[i] : TokenFigures{});
    }
    // The total comes from the caller and may be unchanged or, from a scrape that was overtaken,
    // older than the one folded last. The test leaves the counter alone then and keeps the
    // unsigned difference from wrapping.
    if (figures.statusLinesDropped > metrics.statusDroppedFolded) {
        metrics.statusDroppedCounter->Increment(
            static_cast<double>(figures.statusLinesDropped - metrics.statusDroppedFolded));
        metrics.statusDroppedFolded = figures.statusLinesDropped;
    }
    // Collected after the folding, since it takes a snapshot: growth handed over later would show
    // only in the next scrape.
    std::vector<prometheus::MetricFamily> families = metrics.registry.Collect();
    if (figures.auditWriteFailures) {
        families.push_back(processFamily(
            "murla_audit_write_failures_total", "Audit-log lines that could not be written.",
            prometheus::MetricType::Counter, static_cast<double>(*figures.auditWriteFailures)));
    }
    if (figures.waitingRequests) {
        families.push_back(processFamily(
            "murla_waiting_requests", "Requests waiting for a change of a token.",
            prometheus::MetricType::Gauge, static_cast<double>(*figures.waitingRequests)));
    }
    appendProcessFamilies(families);
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
}

}  // namespace murla::metrics

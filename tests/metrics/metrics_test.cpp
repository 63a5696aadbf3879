// The metrics as a scrape shows them: names and types, and counts that are exact
// whatever the threads that counted them and however often a scrape folded them.

#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "metrics/process_metrics.h"
#include "prom_text.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;
using metrics::RenewalResult;

// A fresh set with two known routes and no named credentials, so its token series carry no
// credential label. The version and revision given here come back as labels of murla_build_info.
std::shared_ptr<metrics::Metrics> serviceMetrics() {
    return metrics::makeMetrics({.routes = {"/", "/api/token"}}, {"1.2.3", "0123456789ab"});
}

// Each scrape is also checked for parse errors, so malformed text fails the test that asked for
// it. Without figures no token is described, and the token gauges read 0.
Scrape scrapeOf(metrics::Metrics& metrics, metrics::ScrapeFigures figures = {}) {
    Scrape scrape = readScrape(metrics::scrape(metrics, figures));
    EXPECT_EQ(scrape.error, "");
    return scrape;
}

TEST(Metrics, EveryFamilyHasItsNameAndType) {
    const auto metrics = serviceMetrics();
    const Scrape scrape = scrapeOf(*metrics);
    // Compares the whole table, so a family that is added, missing or of another type fails here.
    EXPECT_EQ(scrape.types, kMetricFamilies);
    EXPECT_EQ(scrape.value("murla_build_info{revision=\"0123456789ab\",version=\"1.2.3\"}"), 1);
    // The series that alerts look at exist before anything has happened.
    for (const char* result : {"ok", "rejected", "failed"}) {
        // An absent series yields no value rather than 0, so expecting 0 also demands that the
        // series is there.
        EXPECT_EQ(
            scrape.value("murla_token_renewals_total{result=\"" + std::string(result) + "\"}"), 0)
            << result;
    }
    EXPECT_EQ(scrape.value("murla_token_file_write_failures_total"), 0);
    EXPECT_EQ(scrape.value("murla_token_expiry_timestamp_seconds"), 0) << "no token held";
    for (const char* route : {"/", "/api/token"}) {
        EXPECT_EQ(scrape.value("murla_http_requests_total{route=\"" + std::string(route) +
                               "\",status=\"200\"}"),
                  0)
            << route;
    }
}

TEST(ProcessMetrics, FiguresFromProcTexts) {
    // As Linux writes them, a name with a blank and parentheses included; fields 14 and 15
    // (utime 250, stime 150), 22 (starttime 1000), 23 (vsize) and 24 (rss pages).
    const std::string stat =
        "4242 (mur la) (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 1000 "
        "52428800 1024 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 2 0 0 0 0 0\n";
    // The arguments after the text are the boot time in seconds since the epoch, the clock ticks
    // per second and the page size in bytes.
    const auto figures = metrics::parseProcessFigures(stat, 1700000000, 100, 4096);
    ASSERT_TRUE(figures.has_value());
    // utime and stime together are 250 + 150 = 400 ticks, at 100 a second 4 seconds.
    EXPECT_DOUBLE_EQ(figures->cpuSeconds, 4.0);
    EXPECT_DOUBLE_EQ(figures->residentBytes, 1024.0 * 4096);
    EXPECT_DOUBLE_EQ(figures->virtualBytes, 52428800);
    // 1000 ticks after boot are 10 seconds, added to the boot time of 1700000000.
    EXPECT_DOUBLE_EQ(figures->startTimeSeconds, 1700000010);

    struct Broken {
        const char* name;
        std::string stat;
    };
    // The third row puts 2x5 where utime stands and takes the rest from the good text, starting at
    // its stime of 150, so that one field is the sole thing wrong with it.
    const Broken broken[] = {
        {"no name", "4242 S 1 2 3"},
        {"cut short", "4242 (murla) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150"},
        {"a field that is no number",
         "4242 (murla) S 1 4242 4242 0 -1 4194560 100 0 0 0 2x5 " + stat.substr(stat.find("150"))},
        {"empty", ""},
    };
    for (const Broken& row : broken) {
        EXPECT_FALSE(metrics::parseProcessFigures(row.stat, 1700000000, 100, 4096)) << row.name;
    }
}

// The start time from the clocks is the one /proc/stat's btime gives (which a unit
// with ProcSubset=pid hides), to within btime's rounding to a second.
TEST(ProcessMetrics, StartTimeAgreesWithTheBootTimeOfProcStat) {
    std::ifstream system("/proc/stat");
    std::string line;
    // Stays 0 when the file cannot be read or has no such line, which the assertion after the loop
    // reports as a missing btime and not as a wrong start time.
    double btime = 0;
    while (std::getline(system, line)) {
        if (line.starts_with("btime ")) btime = std::stod(line.substr(6));
    }
    ASSERT_GT(btime, 0) << "no btime in /proc/stat";
    std::ifstream self("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(self)),
                           std::istreambuf_iterator<char>());
    // The page size affects just the memory figures, which are not compared here, so a fixed 4096
    // does on any machine.
    const auto expected = metrics::parseProcessFigures(stat, btime, ::sysconf(_SC_CLK_TCK), 4096);
    const auto figures = metrics::readProcessFigures();
    // Both results are optional and are dereferenced next, so this has to be an assertion that
    // ends the test.
    ASSERT_TRUE(figures && expected);
    EXPECT_NEAR(figures->startTimeSeconds, expected->startTimeSeconds, 1.5);
}

TEST(Metrics, RequestsByRouteAndStatusWithTheirDurations) {
    const auto metrics = serviceMetrics();
    // The three durations for this route, 50 us, 2 ms and 1 us, are what its bucket and sum checks
    // below are worked out from.
    metrics::countRequest(*metrics, "/api/token", 200, 50us);
    metrics::countRequest(*metrics, "/api/token", 200, 2ms);
    metrics::countRequest(*metrics, "/api/token", 403, 1us);
    metrics::countRequest(*metrics, "/", 200, 10s);
    // An empty route and one that was not registered both land in the series "unmatched", so
    // unknown paths add no series of their own.
    metrics::countRequest(*metrics, "", 404, 3us);
    metrics::countRequest(*metrics, "/not-a-route", 404, 3us);
    // The status 999 is counted under "other", and 100 s lies above the last finite bound of 60,
    // so it shows in +Inf alone.
    metrics::countRequest(*metrics, "/", 999, 100s);  // past every bound
    metrics::countRequest(*metrics, "/", 200, -5ms);  // a clock stepped back

    const Scrape scrape = scrapeOf(*metrics);
    const auto requests = [&](const char* route, const char* status) {
        return scrape.value("murla_http_requests_total{route=\"" + std::string(route) +
                            "\",status=\"" + status + "\"}");
    };
    EXPECT_EQ(requests("/api/token", "200"), 2);
    EXPECT_EQ(requests("/api/token", "403"), 1);
    // The 10 s request and the one with a negative duration. The third request to this route went
    // to "other".
    EXPECT_EQ(requests("/", "200"), 2);
    EXPECT_EQ(requests("/", "other"), 1);
    EXPECT_EQ(requests("unmatched", "404"), 2);
    EXPECT_EQ(requests("/api/token", "404"), std::nullopt) << "no series for what never happened";

    // Buckets are cumulative: each holds the requests that took at most its bound, so the numbers
    // for one route can only grow from one bound to the next.
    const auto bucket = [&](const char* route, const char* le) {
        return scrape.value("murla_http_request_duration_seconds_bucket{route=\"" +
                            std::string(route) + "\",le=\"" + le + "\"}");
    };
    // The smallest bounds split answers of a few microseconds from one another.
    EXPECT_EQ(bucket("/api/token", "5e-06"), 1);
    EXPECT_EQ(bucket("/api/token", "1e-05"), 1);
    // The 1 us request and the 50 us one, which equals the bound.
    EXPECT_EQ(bucket("/api/token", "5e-05"), 2);
    EXPECT_EQ(bucket("/api/token", "0.0001"), 2);
    EXPECT_EQ(bucket("/api/token", "0.001"), 2);
    // The 2 ms request joins here, being above 0.001 and below 0.0025.
    EXPECT_EQ(bucket("/api/token", "0.0025"), 3);
    EXPECT_EQ(bucket("/", "0.0001"), 1) << "a negative latency counts as none";
    EXPECT_EQ(bucket("/", "10"), 2) << "a bound holds what equals it";
    EXPECT_EQ(bucket("/", "60"), 2);
    EXPECT_EQ(bucket("/", "+Inf"), 3);
    EXPECT_EQ(scrape.value("murla_http_request_duration_seconds_count{route=\"/\"}"), 3);
    // 10 s + 100 s + 0 for the negative duration. Had that one been added as it came, the sum
    // would be 109.995.
    EXPECT_DOUBLE_EQ(scrape.valueOr0("murla_http_request_duration_seconds_sum{route=\"/\"}"), 110);
    // 0.00005 + 0.002 + 0.000001 seconds.
    EXPECT_DOUBLE_EQ(
        scrape.valueOr0("murla_http_request_duration_seconds_sum{route=\"/api/token\"}"), 0.002051);
}

TEST(Metrics, RenewalsWriteFailuresAndGauges) {
    const auto metrics = serviceMetrics();
    metrics::countRenewal(*metrics, RenewalResult::Ok, 200ms);
    metrics::countRenewal(*metrics, RenewalResult::Rejected, 30ms);
    metrics::countRenewal(*metrics, RenewalResult::Failed, 30s);
    metrics::countRenewal(*metrics, RenewalResult::Failed, 200s);
    metrics::countTokenWriteFailure(*metrics);

    // Expiry and renewals in flight are not counted in the set but handed over with the scrape,
    // which shows them as gauges.
    const Scrape scrape =
        scrapeOf(*metrics, {.tokens = {{.expiry = 1'766'000'000, .renewalsInFlight = 3}}});
    EXPECT_EQ(scrape.value("murla_token_renewals_total{result=\"ok\"}"), 1);
    EXPECT_EQ(scrape.value("murla_token_renewals_total{result=\"rejected\"}"), 1);
    EXPECT_EQ(scrape.value("murla_token_renewals_total{result=\"failed\"}"), 2);
    // The duration histogram takes renewals of every result together. Of 30 ms, 200 ms, 30 s and
    // 200 s, one is within 0.05, two within 0.25, three within 30, and the last shows in +Inf
    // alone.
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_bucket{le=\"0.05\"}"), 1);
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_bucket{le=\"0.25\"}"), 2);
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_bucket{le=\"30\"}"), 3);
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_bucket{le=\"+Inf\"}"), 4);
    EXPECT_EQ(scrape.value("murla_token_renewal_duration_seconds_count"), 4);
    EXPECT_EQ(scrape.value("murla_token_file_write_failures_total"), 1);
    EXPECT_EQ(scrape.value("murla_token_renewals_in_flight"), 3);
    EXPECT_EQ(scrape.value("murla_token_expiry_timestamp_seconds"), 1'766'000'000);
}

// With named credentials each token series carries its credential, and counts reach only
// that credential's; the reports' counter exists only when asked for, always labelled.
TEST(Metrics, TokenSeriesByCredential) {
    // The order of the credentials matters: the index passed to the count functions refers to it,
    // 0 being "default" and 1 "ocr", and the tokens handed to the scrape follow the same order.
    const auto labelled = metrics::makeMetrics({.routes = {"/", "/api/token", "/api/token/ocr"},
                                                .credentials = {"default", "ocr"},
                                                .tokenReports = true},
                                               {"1.2.3", "0123456789ab"});
    metrics::countRenewal(*labelled, RenewalResult::Ok, 1ms, 1);
    metrics::countRenewal(*labelled, RenewalResult::Failed, 1ms, 0);
    metrics::countTokenWriteFailure(*labelled, 1);
    metrics::countTokenReport(*labelled, metrics::TokenReportOutcome::AlreadyRenewed, 1);
    metrics::countTokenReport(*labelled, metrics::TokenReportOutcome::AlreadyRenewed, 1);
    metrics::countTokenReport(*labelled, metrics::TokenReportOutcome::BadRequest, 0);
    // An index past the list must be ignored. The rows below would show it if it were counted for
    // either credential: ok stays 1 for "ocr" and 0 for "default".
    metrics::countRenewal(*labelled, RenewalResult::Ok, 1ms, 7);  // no such credential
    const Scrape scrape =
        scrapeOf(*labelled, {.tokens = {{}, {.expiry = 1'766'000'000, .renewalsInFlight = 2}}});
    struct Row {
        std::string series;
        double value;
    };
    // The rows with 0 matter as much as the others: they show that a count for one credential did
    // not reach the other, and that a labelled series exists before its first event.
    const Row rows[] = {
        {"murla_token_renewals_total{credential=\"ocr\",result=\"ok\"}", 1},
        {"murla_token_renewals_total{credential=\"default\",result=\"ok\"}", 0},
        {"murla_token_renewals_total{credential=\"default\",result=\"failed\"}", 1},
        {"murla_token_renewal_duration_seconds_count{credential=\"ocr\"}", 1},
        {"murla_token_file_write_failures_total{credential=\"ocr\"}", 1},
        {"murla_token_file_write_failures_total{credential=\"default\"}", 0},
        {"murla_token_expiry_timestamp_seconds{credential=\"ocr\"}", 1'766'000'000},
        {"murla_token_expiry_timestamp_seconds{credential=\"default\"}", 0},
        {"murla_token_renewals_in_flight{credential=\"ocr\"}", 2},
        {"murla_token_refusal_reports_total{credential=\"ocr\",outcome=\"already_renewed\"}", 2},
        {"murla_token_refusal_reports_total{credential=\"default\",outcome=\"bad_request\"}", 1},
        {"murla_token_refusal_reports_total{credential=\"ocr\",outcome=\"renewed\"}", 0},
        {"murla_http_requests_total{route=\"/api/token/ocr\",status=\"200\"}", 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(scrape.value(row.series), row.value) << row.series;
    }
    // Once credentials are named, the series without that label must be gone, or a sum over the
    // family would count twice.
    EXPECT_FALSE(scrape.value("murla_token_renewals_total{result=\"ok\"}").has_value());

    // A set made without tokenReports lacks the whole family, not just its series.
    const Scrape plain = scrapeOf(*serviceMetrics());
    EXPECT_EQ(plain.types.count("murla_token_refusal_reports_total"), 0u);
}

// Each thread counts into its own shard while scrapes fold the shards again and
// again: a lost or doubled count shows in the totals.
TEST(Metrics, ConcurrentCountingAndScrapingLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kPerThread = 20'000;
    const auto metrics = serviceMetrics();
    std::atomic<bool> counting{true};
    // Scrapes without a pause for as long as the other threads count, so folding and counting
    // overlap throughout. The results are thrown away: just the final totals are checked.
    std::thread scraper([&] {
        while (counting.load()) {
            (void)metrics::scrape(*metrics, {});
        }
    });
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The loop index picks the route and the thread's number picks the status, so each
                // pairing of route and status gets an equal, known share.
                metrics::countRequest(*metrics, i % 2 == 0 ? "/" : "/api/token",
                                      t % 2 == 0 ? 200 : 404, 1ms);
                // True for 200 of the 20,000 rounds of each thread.
                if (i % 100 == 0) {
                    metrics::countRenewal(*metrics, RenewalResult::Failed, 1ms);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The counting threads are joined before the flag drops, so the scraper works until the last
    // count. It is joined in turn before the final scrape, which then reads a set nobody is
    // changing.
    counting = false;
    scraper.join();

    const Scrape scrape = scrapeOf(*metrics);
    // Half the threads count 200s, half 404s; each sends half its requests to each route.
    constexpr int kHalf = (kThreads / 2) * (kPerThread / 2);
    for (const char* route : {"/", "/api/token"}) {
        for (const char* status : {"200", "404"}) {
            // Three threads with 10,000 requests each make 30,000 for a pairing of route and
            // status.
            EXPECT_EQ(scrape.value("murla_http_requests_total{route=\"" + std::string(route) +
                                   "\",status=\"" + status + "\"}"),
                      kHalf)
                << route << " " << status;
        }
        // Both statuses together: 6 * 20,000 / 2 = 60,000 durations for each route.
        EXPECT_EQ(scrape.value("murla_http_request_duration_seconds_count{route=\"" +
                               std::string(route) + "\"}"),
                  kThreads * kPerThread / 2);
    }
    // 120,000 rounds with one renewal in a hundred give 1,200.
    EXPECT_EQ(scrape.value("murla_token_renewals_total{result=\"failed\"}"),
              kThreads * kPerThread / 100);
}

// A thread's shard belongs to one set of metrics: a later set, perhaps at the same
// address, starts from nothing.
TEST(Metrics, EachSetCountsOnlyItsOwn) {
    // The set is destroyed at the end of each round while the thread lives on. A shard carried
    // over from an earlier round would make the count 2 or 3, or leave it at 0 if the request went
    // to the old set.
    for (int round = 0; round < 3; ++round) {
        const auto metrics = serviceMetrics();
        metrics::countRequest(*metrics, "/", 200, 1us);
        EXPECT_EQ(scrapeOf(*metrics).value("murla_http_requests_total{route=\"/\",status=\"200\"}"),
                  1);
    }
}

}  // namespace
}  // namespace murla::test

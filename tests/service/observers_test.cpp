// The start's observers of a keeper: the metrics, readiness, the service manager's
// status and the audit trail each add their own, and come to the same in any order.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "audit/audit_log.h"
#include "metrics/metrics.h"
#include "notify_socket.h"
#include "service/admin_endpoints.h"
#include "service/credentials.h"
#include "service/endpoints.h"
#include "service/readiness.h"
#include "service/settings.h"
#include "service/token_access.h"
#include "service_manager/service_manager.h"
#include "token/token_json.h"
#include "token/token_keeper.h"

namespace murla::test {
namespace {

// One broker of the default credential, with every observer the start may add.
struct Broker {
    Credentials credentials;
    std::shared_ptr<metrics::Metrics> metrics;
    // The gate is built from a plain pointer to this log, so the log is declared before the gate
    // and destroyed after it.
    AuditLogPointer audit;
    TokenAccess gate;

    // The keeper is added first because both the metrics and the gate are made from the
    // credentials. No observer is added here: that is left to the caller, whose order is what the
    // test varies.
    explicit Broker(const std::string& auditPath) {
        credentials.keepers.push_back(std::make_unique<TokenKeeper>());
        const ServiceSettings settings{.renewEndpoint = true};
        metrics = makeServiceMetrics(credentials, settings);
        Result<AuditLogPointer> opened = openAuditLog(auditPath);
        EXPECT_TRUE(opened.ok()) << (opened ? "" : opened.failure().text);
        if (opened) audit = std::move(opened.value());
        gate = tokenAccessOf(keeper(), settings, audit.get());
    }
    // The single keeper put in by the constructor; it must not be called on empty credentials.
    TokenKeeper& keeper() { return *credentials.keepers.front(); }
};

using AddObserver = std::function<void(Broker&)>;

// What each observer left behind after one run, in a form that can be compared with another run's
// field by field.
struct Observed {
    std::string metrics;              // the token's counts in the scrape
    std::string failureAfterFailing;  // readiness's last failure
    std::string failureAfterRenewing;
    std::vector<std::string> status;  // the service manager's messages
    std::vector<std::string> audit;   // the trail's lines without their time
};

// Keeps only the scrape's lines that begin with "murla_token_", such as
// murla_token_renewals_total{result="ok"} 1. Comment lines and other metrics are dropped, so the
// runs are compared on the token's samples alone.
std::string tokenCounts(Broker& broker) {
    std::istringstream scraped(metrics::scrape(*broker.metrics, {}));
    std::string counts;
    for (std::string line; std::getline(scraped, line);) {
        if (line.starts_with("murla_token_")) counts += line + "\n";
    }
    return counts;
}

// Empties the value of each "time" field, so "time":"12:00" becomes "time":"". The two runs happen
// at different moments and their lines could not be equal otherwise.
std::vector<std::string> linesWithoutTime(const std::string& path) {
    static const std::regex time("\"time\":\"[^\"]*\"");
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(std::regex_replace(line, time, "\"time\":\"\""));
    }
    return lines;
}

// A failed renewal, a token file that could not be written with the renewal that
// stored it, told to the keeper of a broker whose observers were added in `order`.
Observed observeIn(const std::vector<AddObserver>& order, const NotifySocket& manager,
                   const std::string& auditPath) {
    // A fresh broker for each run starts its counts at zero and writes its own audit file, so
    // nothing carries over from the run before.
    Broker broker(auditPath);
    for (const AddObserver& add : order)
        add(broker);
    TokenKeeper& keeper = broker.keeper();
    Observed seen;
    noteFetchEnded(keeper, {.result = FetchResult::Failed,
                            .cause = FetchCause::Background,
                            .duration = std::chrono::milliseconds(20),
                            .failure = "Post x: timed out"});
    // Read between the two fetches, since the successful one below is expected to clear it.
    seen.failureAfterFailing = lastRenewalFailure(keeper);
    Token renewed;
    renewed.AccessToken = "renewed";
    // A fixed expiry, so that both runs hold the same token and their status messages can be
    // compared as text.
    renewed.ExpiresTime.unixSeconds = 1'700'000'000;
    // The token is stored before anything is told about it, so an observer that looks at the
    // keeper finds the renewed one.
    keeper.token.store(makeHeldToken(renewed));
    // Told before the fetch ends: the write failure gets a count of its own while the renewal
    // still counts as "ok".
    noteWriteFailed(keeper);
    noteTokenHeld(keeper, renewed);
    noteFetchEnded(keeper, {.result = FetchResult::Ok,
                            .cause = FetchCause::Request,
                            .duration = std::chrono::milliseconds(30),
                            .failure = ""});
    seen.failureAfterRenewing = lastRenewalFailure(keeper);
    seen.metrics = tokenCounts(broker);
    // Reads until no message has come for 200 ms. Both runs share this socket, so a message left
    // unread here would turn up in the next run's status.
    while (const auto message = manager.next(std::chrono::milliseconds(200)))
        seen.status.push_back(*message);
    // The lines have to be in the file before it is read back below.
    flush(*broker.audit);
    seen.audit = linesWithoutTime(auditPath);
    return seen;
}

// Runs the same events through two brokers, with the observers added in opposite orders. The first
// run is checked against fixed expectations and the second only against the first, so an observer
// that kept a later one from being told would show as a difference.
TEST(TokenObservers, AddedInAnyOrderEachSeesEveryOutcome) {
    char scratch[] = "/tmp/murla-observers-XXXXXX";
    ASSERT_NE(::mkdtemp(scratch), nullptr);
    const std::string directory = scratch;
    const NotifySocket manager(directory + "/notify");
    ASSERT_GE(manager.fd, 0);
    // The notify socket already exists at this point, and the settings are in place before a
    // broker's status observer is added.
    settleServiceManager({.notifySocket = manager.path});

    // One entry for each field group of Observed: the metrics, the last failure, the status and
    // the audit trail.
    const std::vector<AddObserver> startOrder = {
        [](Broker& b) { countTokenEvents(b.credentials, b.metrics); },
        [](Broker& b) { keepRenewalFailures(b.credentials); },
        [](Broker& b) { followRenewalsInStatus(b.credentials); },
        [](Broker& b) { auditRenewals(b.keeper(), b.gate); },
    };
    std::vector<AddObserver> reversed(startOrder.rbegin(), startOrder.rend());
    const Observed first = observeIn(startOrder, manager, directory + "/first.log");
    const Observed second = observeIn(reversed, manager, directory + "/second.log");
    // Everything needed is in memory by now. Removing the directory before the checks means that a
    // failed ASSERT cannot leave it behind.
    std::filesystem::remove_all(directory);

    // Each observer saw both fetches, whichever came first.
    EXPECT_NE(first.metrics.find("murla_token_renewals_total{result=\"failed\"} 1"),
              std::string::npos)
        << first.metrics;
    EXPECT_NE(first.metrics.find("murla_token_renewals_total{result=\"ok\"} 1"), std::string::npos)
        << first.metrics;
    EXPECT_NE(first.metrics.find("murla_token_file_write_failures_total 1"), std::string::npos)
        << first.metrics;
    EXPECT_EQ(first.failureAfterFailing, "Post x: timed out");
    EXPECT_EQ(first.failureAfterRenewing, "");
    // Two fetches give two messages, the last of them about the renewed token; the failed file
    // write adds none.
    ASSERT_EQ(first.status.size(), 2u);
    EXPECT_NE(first.status.back().find("token expires "), std::string::npos) << first.status.back();
    // Again one line for each fetch, in the order they ended, and none for the failed write.
    ASSERT_EQ(first.audit.size(), 2u);
    EXPECT_NE(first.audit[0].find("\"renewal_failed\""), std::string::npos) << first.audit[0];
    EXPECT_NE(first.audit[1].find("\"renewed\""), std::string::npos) << first.audit[1];

    EXPECT_EQ(second.metrics, first.metrics);
    EXPECT_EQ(second.failureAfterFailing, first.failureAfterFailing);
    EXPECT_EQ(second.failureAfterRenewing, first.failureAfterRenewing);
    EXPECT_EQ(second.status, first.status);
    EXPECT_EQ(second.audit, first.audit);
}

}  // namespace
}  // namespace murla::test

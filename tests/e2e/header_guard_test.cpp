// The token endpoint's header guard, and both opt-in settings' refusals of malformed
// values, against build/murla and the fake OAuth service.

#include <gtest/gtest.h>

#include <string>

#include "plain_log.h"
#include "prom_text.h"
#include "service_run.h"

namespace murla::test {
namespace {

// Starts murla with an opt-in setting given, left out or malformed, and checks the outcome from
// outside. For the guard, a request is judged by its status and body, by whether the fake saw a
// renewal, by the denial counters scraped from the admin port, and by the access line. For refused
// settings, the process must exit with status 1 and leave a fatal line as its last. startService
// appends a test's settings to the usual ones, and its admin flag decides whether it sets an admin
// address of its own.
const std::string kGuard = "X-Murla-Client: trusted proxy";
// Names the header but not the value expected in it.
const std::string kRefusal =
    R"({"message":"This request needs the header X-Murla-Client with its agreed value"})"
    "\n";

// Each case gets a fresh service and a fresh fake, so the counters and the request count start
// from the same point.
TEST(HeaderGuard, OnlyTheTokenEndpointAndOnlyTheAgreedValue) {
    struct Case {
        const char* name;
        const char* target;
        std::string headers;
        int status;
        bool renews;         // the held token has expired: a request let through renews it
        const char* logged;  // the access-log line's end
    };
    // The value must match whole and in its exact case, so the shorter "trusted" is refused, while
    // the header's name matches in lower case too. The greeting runs with the guard set and no
    // header, and must still answer 200.
    const Case cases[] = {
        {"header missing", "/api/token", "", 403, false, "GET     /api/token\n"},
        {"wrong value", "/api/token", "X-Murla-Client: trusted\r\n", 403, false,
         "GET     /api/token\n"},
        {"value in another case", "/api/token", "X-Murla-Client: Trusted Proxy\r\n", 403, false,
         "GET     /api/token\n"},
        {"another header with the value", "/api/token", "X-Murla: trusted proxy\r\n", 403, false,
         "GET     /api/token\n"},
        {"right value", "/api/token", "X-Murla-Client: trusted proxy\r\n", 200, true,
         "GET     /api/token\n"},
        {"right value, name in lower case", "/api/token", "x-murla-client: trusted proxy\r\n", 200,
         true, "GET     /api/token\n"},
        {"the greeting needs no header", "/", "", 200, false, "GET     /\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        fake.enqueue(providerFailure());  // the start-time fetch
        // Queued in the refused cases as well: a request wrongly let through would find a token to
        // fetch and show up in the request count.
        fake.enqueue(tokenAnswer("renewed-token", 3600));
        ServiceRun run = startService(
            fake, {.tokenFile = tokenFileExpiringAt("2020-01-01T00:00:01Z", "old-token"),
                   .env = {{"MURLA_REQUIRE_HEADER", kGuard}}});
        // The baseline for the later count: 1 means that nothing was renewed, 2 that the request
        // got through to a renewal.
        ASSERT_EQ(fake.requests().size(), 1u);
        // Taken after the start and before the request, so that lines of the start-time fetch are
        // not blamed on the request.
        const std::size_t linesBefore = parsePlainLog(readErr(run.child)).size();

        const auto answer = askGet(run.port, c.target, c.headers);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 403) {
            EXPECT_EQ(answer->body, kRefusal);
            EXPECT_EQ(headerOf(*answer, "Content-Type"), "application/json; charset=utf-8");
        }
        if (c.renews) {
            EXPECT_NE(answer->body.find("renewed-token"), std::string::npos) << answer->body;
        }
        EXPECT_EQ(fake.requests().size(), c.renews ? 2u : 1u);
        // Counted by reason, and nothing for the rules, which are not set.
        const auto scraped = askGet(run.adminPort, "/metrics");
        ASSERT_TRUE(scraped.has_value());
        // The lookups below need both reason series to be present in the scrape, even in the cases
        // that expect 0.
        const Scrape scrape = readScrape(scraped->body);
        EXPECT_EQ(scrape.types.at("murla_token_denials_total"), "counter");
        EXPECT_EQ(
            scrape.samples.at(R"(murla_token_denials_total{credential="default",reason="header"})"),
            c.status == 403 ? 1 : 0);
        EXPECT_EQ(
            scrape.samples.at(R"(murla_token_denials_total{credential="default",reason="rules"})"),
            0);
        EXPECT_TRUE(waitForOut(run.child, c.logged, kServiceLimit)) << readOut(run.child);
        // Searched in the output gathered by the wait above, which has to come first. The spaces
        // keep the status from matching inside a longer number.
        EXPECT_NE(run.child.out.find(" " + std::to_string(c.status) + " "), std::string::npos)
            << run.child.out;
        // A renewal writes log lines of its own, so the comparison is limited to cases that must
        // not renew.
        if (!c.renews) {
            EXPECT_EQ(parsePlainLog(readErr(run.child)).size(), linesBefore)
                << "a refusal is no log line of the service's own: " << run.child.err;
        }
    }
}

// Neither setting is given: the same request without the header gets the held token, and the log
// mentions no admin endpoints.
TEST(HeaderGuard, UnsetChangesNothing) {
    FakeOAuth fake;
    ServiceRun run = startService(
        fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"), .admin = false});
    const auto answer = askGet(run.port, "/api/token");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"Token":"held-token","ExpiresTime":32472144000})"
                            "\n");
    EXPECT_EQ(readErr(run.child).find("Admin endpoints"), std::string::npos);
}

// No token file is written, a state in which a normal start would call the provider at once. An
// empty request list therefore shows that the settings are checked before that fetch.
TEST(OptInSettings, MalformedValuesAreFatalBeforeAnyFetch) {
    struct Case {
        const char* name;
        const char* setting;
        const char* value;
        const char* message;
    };
    const Case cases[] = {
        {"guard without a colon", "MURLA_REQUIRE_HEADER", "X-Murla-Client secret-value",
         "MURLA_REQUIRE_HEADER is not \"Name: value\" (a header name, a colon and a non-empty "
         "value)"},
        {"guard without a value", "MURLA_REQUIRE_HEADER", "X-Murla-Client:",
         "MURLA_REQUIRE_HEADER is not \"Name: value\" (a header name, a colon and a non-empty "
         "value)"},
        {"admin address with a host name", "MURLA_ADMIN_ADDRESS", "murla.example:8082",
         "MURLA_ADMIN_ADDRESS \"murla.example:8082\" is not host:port: the host must be "
         "localhost, an IPv4 address or an IPv6 address in brackets"},
        {"admin address without a port", "MURLA_ADMIN_ADDRESS", "127.0.0.1",
         "MURLA_ADMIN_ADDRESS \"127.0.0.1\" is not host:port: no port"},
        {"admin port out of range", "MURLA_ADMIN_ADDRESS", "[::1]:70000",
         "MURLA_ADMIN_ADDRESS \"[::1]:70000\" is not host:port: the port must be a decimal "
         "number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        // With admin left on, startService would add an address of its own beside the one under
        // test.
        ServiceRun run = startService(fake, {.env = {{c.setting, c.value}}, .admin = false});
        // The log is read after the exit, so the last line is final.
        ASSERT_EQ(waitExit(run.child, kServiceLimit), 1);
        const auto lines = parsePlainLog(run.child.err);
        ASSERT_FALSE(lines.empty()) << run.child.err;
        EXPECT_EQ(lines.back(), (LogLine{"fatal", c.message}));
        EXPECT_TRUE(fake.requests().empty()) << "no fetch for a service that cannot start";
        // The value appears in the first case's setting; the message names the setting without
        // repeating what it held.
        EXPECT_EQ(run.child.err.find("secret-value"), std::string::npos) << "never echoed";
    }
}

// The second service gets its own main port and a valid token, so the shared admin port is the one
// thing that can stop it.
TEST(OptInSettings, AnAdminPortInUseIsFatal) {
    FakeOAuth fake;
    ServiceRun first =
        startService(fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z")});
    // Confirms that the first service is answering on the admin port before the second tries to
    // take it.
    ASSERT_TRUE(askGet(first.adminPort, "/healthz").has_value());
    ServiceRun second = startService(
        fake, {.tokenFile = tokenFileExpiringAt("2999-01-01T00:00:00Z"),
               .env = {{"MURLA_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(first.adminPort)}},
               .admin = false});
    ASSERT_EQ(waitExit(second.child, kServiceLimit), 1);
    const auto lines = parsePlainLog(second.child.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, "fatal");
    // The port number follows this prefix and changes from run to run, so the system's error text
    // is searched for separately.
    EXPECT_TRUE(lines.back().message.starts_with("Admin listener: listen tcp 127.0.0.1:"))
        << lines.back().message;
    EXPECT_NE(lines.back().message.find("Address already in use"), std::string::npos)
        << lines.back().message;
}

}  // namespace
}  // namespace murla::test

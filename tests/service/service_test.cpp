// The application's pure pieces: its two settings, readiness and the failure line.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/readiness.h"
#include "service/settings.h"
#include "time_zone.h"
#include "token/token_keeper.h"

namespace murla::test {
namespace {

// In each case nullopt means that the text must be refused.
TEST(RequiredHeaderSetting, ReadsNameAndValue) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<RequiredHeader> parsed;
    };
    // The name ends at the first colon, so "X-A: b:c d" gives the value "b:c d". Blanks are
    // dropped around the value but not forgiven in or after the name, and a line break refuses the
    // whole text instead of cutting the value short.
    const Case cases[] = {
        {"plain", "X-Murla-Client: yes", RequiredHeader{"X-Murla-Client", "yes"}},
        {"blanks and tabs around the value dropped", "Metadata-Flavor:\t  Murla  ",
         RequiredHeader{"Metadata-Flavor", "Murla"}},
        {"no blank after the colon", "X-A:b", RequiredHeader{"X-A", "b"}},
        {"a colon inside the value", "X-A: b:c d", RequiredHeader{"X-A", "b:c d"}},
        {"no colon", "X-Murla-Client yes", std::nullopt},
        {"no name", ": yes", std::nullopt},
        {"a blank in the name", "X Murla: yes", std::nullopt},
        {"a blank before the colon", "X-Murla : yes", std::nullopt},
        {"no value", "X-Murla:", std::nullopt},
        {"only blanks as the value", "X-Murla:   ", std::nullopt},
        {"a line break in the value", "X-Murla: a\r\nX-Other: b", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parseRequiredHeader(c.text);
        // A mismatch ends the test here, so inside the `if` both optionals hold a value.
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->name, c.parsed->name);
            EXPECT_EQ(parsed->value, c.parsed->value);
        }
    }
}

TEST(AdminAddressSetting, TakesLocalhostIpLiteralsAndDecimalPorts) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        std::uint16_t port;
    };
    // The accepted cases mark the edges: ports 0 and 65535 pass and 65536 does not, "08082" is
    // read as decimal 8082, and brackets are taken off the host. A sign, a blank in front, a
    // service name or "localhost" in capitals is refused.
    const Case cases[] = {
        {"127.0.0.1:8082", "127.0.0.1", 8082},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"[::1]:8082", "::1", 8082},
        {"[::]:65535", "::", 65535},
        {"localhost:8082", "localhost", 8082},
        {"127.0.0.1:08082", "127.0.0.1", 8082},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1", nullptr, 0},
        {":8082", nullptr, 0},     // every interface is never the default for the admin port
        {"::1:8082", nullptr, 0},  // IPv6 only in brackets
        {"[localhost]:8082", nullptr, 0},
        {"LOCALHOST:8082", nullptr, 0},
        {"127.0.0.1:http", nullptr, 0},
        {"127.0.0.1:+90", nullptr, 0},
        {"127.0.0.1:-1", nullptr, 0},
        {" 127.0.0.1:8082", nullptr, 0},
        {"[::1]8082", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Result<ListenAddress> parsed = parseAdminAddress(c.text);
        ASSERT_EQ(parsed.ok(), c.host != nullptr) << (parsed ? "" : parsed.failure().text);
        // A refused address has no value to compare; the line above has already checked that the
        // refusal was expected.
        if (!parsed) continue;
        EXPECT_EQ(parsed.value().host, c.host);
        EXPECT_EQ(parsed.value().port, c.port);
    }
    // Each kind of refusal has its own text, so that the setting can be corrected from the
    // message.
    EXPECT_EQ(parseAdminAddress("127.0.0.1").failure().text, "no port");
    EXPECT_EQ(parseAdminAddress("host:1").failure().text,
              "the host must be localhost, an IPv4 address or an IPv6 address in brackets");
    EXPECT_EQ(parseAdminAddress("127.0.0.1:x").failure().text,
              "the port must be a decimal number from 0 to 65535");
}

Token tokenExpiringAt(Instant expiry) {
    Token token;
    token.AccessToken = "held";
    token.ExpiresTime = expiry;
    return token;
}

TEST(Readiness, ReadyOnlyWhileTheHeldTokenIsValid) {
    // The reasons contain the expiry as text, so the zone is fixed to UTC; under another local
    // zone the expected "Z" times might not match.
    const ScopedTimeZone zone("UTC0");
    // An Instant is seconds and nanoseconds. The cases sit around this one: 500 ns is the expiry
    // itself and still ready, 499 ns is one nanosecond past and no longer ready.
    const Instant at{1'700'000'000, 500};
    const Token valid = tokenExpiringAt({1'700'000'001, 0});
    const Token dueNow = tokenExpiringAt(at);
    const Token expired = tokenExpiringAt({1'700'000'000, 499});
    // An expiry left at its default counts as expired and is written as the first moment of year
    // 1.
    const Token zero = tokenExpiringAt({});
    struct Case {
        const char* name;
        const Token* held;
        const char* lastFailure;
        bool ready;
        std::string reason;
    };
    // The last failure is added to the reason only when the token is not ready and the failure is
    // not empty: with a valid token "boom" is left out and the reason stays "ok".
    const Case cases[] = {
        {"valid", &valid, "", true, "ok"},
        {"valid after a failed renewal", &valid, "boom", true, "ok"},
        {"expiring at this very instant", &dueNow, "", true, "ok"},
        {"expired a nanosecond ago", &expired, "", false,
         "token expired at 2023-11-14T22:13:20.000000499Z"},
        {"expired, renewal failed", &expired, "Post x: refused", false,
         "token expired at 2023-11-14T22:13:20.000000499Z; last renewal failed: Post x: refused"},
        {"expiry never set", &zero, "", false, "token expired at 0001-01-01T00:00:00Z"},
        {"none held", nullptr, "", false, "no token held"},
        {"none held, renewal failed", nullptr, "503", false,
         "no token held; last renewal failed: 503"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Readiness state = readiness(c.held, at, c.lastFailure);
        EXPECT_EQ(state.ready, c.ready);
        EXPECT_EQ(state.reason, c.reason);
    }
}

// The secret contains a slash, so it has two spellings: "s3cr/t" as it is and "s3cr%2Ft" in a
// percent-encoded form. Both must be gone, which searching for their common start "s3cr" checks at
// once.
TEST(Readiness, FailureCauseIsOneBoundedLineWithoutTheSecret) {
    TokenKeeper keeper;
    keeper.clientSecret = "s3cr/t";
    const std::string line =
        oneLineCause(keeper, "body: {\"secret\":\"s3cr/t\",\"form\":\"s3cr%2Ft\"}\r\nnext line\t" +
                                 std::string(1000, 'x'));
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    EXPECT_NE(line.find("[redacted]"), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos) << line;
    // At most 300 bytes of text and the three dots.
    EXPECT_LE(line.size(), 303u);
    EXPECT_TRUE(line.ends_with("...")) << line;

    // A cut never splits a character.
    const std::string accents = oneLineCause(keeper, std::string(299, 'a') + "\xC3\xA9" + "tail");
    // The two bytes of the accented letter are the 300th and 301st. A cut after 300 would keep
    // half of it, so the whole letter goes and 299 bytes remain before the dots.
    EXPECT_EQ(accents, std::string(299, 'a') + "...");
}

// Each keeper remembers its own last outcome: another keeper's failure is not its own.
TEST(Readiness, LastOutcomeIsRememberedByItsKeeper) {
    // The two keepers' outcomes are interleaved: the second failure is noted before the first
    // keeper's is cleared with an empty text, so a memory shared between them would show in one of
    // the last two checks.
    TokenKeeper keeper;
    TokenKeeper other;
    noteRenewalOutcome(keeper, "Post x: timed out");
    EXPECT_EQ(lastRenewalFailure(keeper), "Post x: timed out");
    EXPECT_EQ(lastRenewalFailure(other), "");
    noteRenewalOutcome(other, "Post y: refused");
    noteRenewalOutcome(keeper, "");
    EXPECT_EQ(lastRenewalFailure(keeper), "");
    EXPECT_EQ(lastRenewalFailure(other), "Post y: refused");
}

}  // namespace
}  // namespace murla::test

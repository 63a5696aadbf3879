// The frame's pure pieces: duration form, access-log line, client address, trusted
// proxies, listening addresses, path escapes and JSON values.

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "server/access_log.h"
#include "server/client_address.h"
#include "server/clock_text.h"
#include "server/json_answer.h"
#include "server/listen.h"
#include "server/routing.h"
#include "server/run_mode.h"
#include "server/server.h"
#include "server/server_state.h"
#include "text/text.h"

namespace murla {
namespace {

using namespace std::chrono_literals;

// The views point at string literals, which live for the whole program, so rows can be copied
// freely.
struct DurationCase {
    std::chrono::nanoseconds duration;
    std::string_view text;
};

TEST(DurationForm, FromZeroToHours) {
    // Below one second a single unit is used with a fraction whose trailing zeros are dropped:
    // 52100ns is 52.1 times 1000ns, so "52.1µs". From one second up the form is hours, minutes and
    // seconds, and once a larger unit appears the smaller ones are written even when zero, as in
    // "1h0m0s". Values just under a unit are not rounded into it: 999999ns stays "999.999µs".
    const DurationCase cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {52100ns, "52.1\u00b5s"},
        {999999ns, "999.999\u00b5s"},
        {1ms, "1ms"},
        {1500us, "1.5ms"},
        {3ms, "3ms"},
        {1234567ns, "1.234567ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1s + 1ns, "1.000000001s"},
        {59s + 999ms, "59.999s"},
        {60s, "1m0s"},
        {61s + 500ms, "1m1.5s"},
        {59min + 59s, "59m59s"},
        {1h, "1h0m0s"},
        {1h + 2min + 3s + 500ms, "1h2m3.5s"},
        {100h + 5s, "100h0m5s"},
        {-1500us, "-1.5ms"},
    };
    for (const auto& [duration, text] : cases) {
        EXPECT_EQ(formatDuration(duration), text) << duration.count() << "ns";
    }
}

// Fixed zone, so that the line's local time can be spelled out.
class AccessLine : public ::testing::Test {
  protected:
    // The zone is process-wide, so it is set again before each test of this fixture; otherwise the
    // zone chosen in EndTimeIsLocal would reach tests that run after it. The tzset call makes the
    // C library take up the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    static std::chrono::system_clock::time_point at(std::time_t seconds) {
        return std::chrono::system_clock::from_time_t(seconds);
    }
    static constexpr std::time_t kEnd = 1497962096;  // 2017-06-20T12:34:56Z
};

TEST_F(AccessLine, PlainLineHoldsNoEscapeAndAlignsFields) {
    std::string line;
    // The latency is right-aligned to 13 characters: "1.234567ms" has 10, so three blanks pad it
    // after the separating one. The method is padded on the right to 7, which puts the paths of
    // short methods in one column.
    formatAccessLine(line, {at(kEnd), 200, 1234567ns, "127.0.0.1", "GET", "/api/token"}, false);
    EXPECT_EQ(
        line,
        "[MURLA] 2017/06/20 - 12:34:56 | 200 |    1.234567ms | 127.0.0.1 |   GET     /api/token\n");
}

TEST_F(AccessLine, WidthsCountCodePointsAndLongValuesStayWhole) {
    std::string line;
    // Status 5 is padded to three places. PROPFIND has eight letters, one more than the method
    // column, so it pushes the path along instead of being cut.
    formatAccessLine(line, {at(kEnd), 5, 52100ns, "::1", "PROPFIND", "/a b"}, false);
    // The micro sign is one character: seven blanks, then 52.1µs.
    EXPECT_EQ(line,
              "[MURLA] 2017/06/20 - 12:34:56 |   5 |        52.1\u00b5s | ::1 |   PROPFIND /a b\n");
    line.clear();
    // Each value here breaks its column: a four-digit status, a latency of 18 characters against
    // 13, and an empty client, which leaves just the two separating blanks.
    formatAccessLine(line, {at(kEnd), 1000, 100h + 1ns, "", "GET", "/"}, false);
    EXPECT_EQ(line, "[MURLA] 2017/06/20 - 12:34:56 | 1000 | 100h0m0.000000001s |  |   GET     /\n");
}

// POSIX zone strings count hours west of UTC as positive, so "XXX-8" lies eight hours east:
// 12:34:57 UTC is printed as 20:34:57.
TEST_F(AccessLine, EndTimeIsLocal) {
    ::setenv("TZ", "XXX-8", 1);
    ::tzset();
    std::string line;
    formatAccessLine(line, {at(kEnd + 1), 200, 0ns, "a", "GET", "/"}, false);
    EXPECT_TRUE(line.starts_with("[MURLA] 2017/06/20 - 20:34:57 |")) << line;
}

// The colour covers the status with one blank on each side, but only the two blanks before the
// method, not its name. With the escape sequences taken out, the line equals the plain one, so
// columns still line up.
TEST_F(AccessLine, TerminalColoursStatusAndMethod) {
    std::string line;
    formatAccessLine(line, {at(kEnd), 200, 1234567ns, "127.0.0.1", "GET", "/api/token"}, true);
    EXPECT_EQ(line,
              "[MURLA] 2017/06/20 - 12:34:56 |\x1b[97;42m 200 \x1b[0m|    1.234567ms | 127.0.0.1 |"
              "\x1b[97;44m  \x1b[0m GET     /api/token\n");
}

TEST_F(AccessLine, StatusColoursAtTheirEdges) {
    // The rows sit on both sides of each class boundary. 199 and 500 share a colour, so a status
    // below 200 is shown like a server error and not like a success.
    const std::pair<int, std::string_view> cases[] = {
        {199, "\x1b[97;41m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {300, "\x1b[90;47m"},
        {399, "\x1b[90;47m"}, {400, "\x1b[97;43m"}, {499, "\x1b[97;43m"}, {500, "\x1b[97;41m"},
    };
    for (const auto& [status, colour] : cases) {
        std::string line;
        formatAccessLine(line, {at(kEnd), status, 0ns, "c", "GET", "/"}, true);
        // The bars on both ends of the searched text prove that the colour starts right after one
        // separator and is reset right before the next, so it can't spill into the neighbouring
        // fields.
        EXPECT_NE(line.find("|" + std::string(colour) + " " + std::to_string(status) + " \x1b[0m|"),
                  std::string::npos)
            << status << ": " << line;
    }
}

TEST_F(AccessLine, MethodColours) {
    // Methods are matched with regard to case: "get" gets the same bare reset code as the unlisted
    // PROPFIND, not the colour of GET.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[97;43m"},
        {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
        {"OPTIONS", "\x1b[90;47m"}, {"PROPFIND", "\x1b[0m"},  {"get", "\x1b[0m"},
    };
    for (const auto& [method, colour] : cases) {
        std::string line;
        formatAccessLine(line, {at(kEnd), 200, 0ns, "c", method, "/"}, true);
        EXPECT_NE(line.find("| c |" + std::string(colour) + "  \x1b[0m " + std::string(method)),
                  std::string::npos)
            << method << ": " << line;
    }
}

// A pseudo-terminal gives the test a real terminal descriptor even where the test run itself has
// none, as under a build job.
TEST(TerminalTest, PseudoTerminalAnswersAndPipeDoesNot) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_TRUE(isTerminal(slave));
    EXPECT_FALSE(isTerminal(ends[1]));
    setRunMode(RunMode::Test);
    // The error stream is the pipe in both calls and only the output stream changes, so the pair
    // shows that the terminal flag follows `out`.
    EXPECT_TRUE(createServer({.out = slave, .err = ends[1]}).state->terminal);
    EXPECT_FALSE(createServer({.out = ends[1], .err = ends[1]}).state->terminal);
    for (const int fd : {master, slave, ends[0], ends[1]}) {
        ::close(fd);
    }
}

// The peer is written as host and port, the headers as they arrive, and `trusted` is the caller's
// verdict on the peer. The name is only printed when a row fails.
struct ClientCase {
    std::string_view name;
    std::string_view realIp;
    std::string_view forwardedFor;
    std::string_view peer;
    bool trusted;
    std::string_view client;
};

TEST(ClientAddress, ForwardedHeadersOnlyFromTrustedPeers) {
    const ClientCase cases[] = {
        {"real ip trimmed wins over forwarded-for", " 203.0.113.9 ", "198.51.100.1",
         "127.0.0.1:5000", true, "203.0.113.9"},
        {"first forwarded-for entry", "", "198.51.100.1, 10.0.0.1", "127.0.0.1:5000", true,
         "198.51.100.1"},
        {"blank headers fall back to the peer", "  ", " , 10.0.0.1", "127.0.0.1:5000", true,
         "127.0.0.1"},
        {"IPv6 peer without brackets and port", "", "", "[::1]:8080", true, "::1"},
        {"untrusted peer: real ip ignored", "203.0.113.9", "", "192.0.2.7:5000", false,
         "192.0.2.7"},
        {"untrusted peer: forwarded-for ignored", "", "198.51.100.1", "[2001:db8::1]:443", false,
         "2001:db8::1"},
        {"values are not tested for being addresses", "not-an-address", "", "127.0.0.1:1", true,
         "not-an-address"},
        {"a peer that cannot be split is empty", "", "", "no-port", false, ""},
        {"an IPv6 peer without brackets cannot be split", "", "", "::1:80", false, ""},
    };
    for (const ClientCase& c : cases) {
        EXPECT_EQ(clientAddress(c.realIp, c.forwardedFor, c.peer, c.trusted), c.client) << c.name;
    }
}

// make_address throws on malformed text, so a mistyped row fails the test loudly instead of
// comparing a wrong address.
boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(TrustedProxies, DefaultIsLoopbackForBothFamilies) {
    const auto ranges = defaultTrustedProxies();
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},    {"127.255.255.254", true},
        {"::1", true},          {"::ffff:127.0.0.1", true},
        {"128.0.0.1", false},   {"10.0.0.1", false},
        {"::2", false},         {"::ffff:10.0.0.1", false},
        {"::127.0.0.1", false},
    };
    for (const auto& [address, trusted] : cases) {
        EXPECT_EQ(isTrusted(ranges, ip(address)), trusted) << address;
    }
}

TEST(TrustedProxies, ListedRangesAndRejectedEntries) {
    std::vector<std::string> rejected;
    // One bad entry does not spoil the list: the good ones still take effect. Blanks around
    // entries are trimmed, and the empty entry between two commas is skipped without being
    // reported.
    const auto ranges = parseTrustedProxies(
        " 10.0.0.0/8, 2001:db8::/32 ,192.168.1.7,,nonsense, 10.0.0.0/33,1.2.3.4/,::1/129,/8, "
        "172.16.0.0/x",
        rejected);
    // Rejected entries come back trimmed and in list order. The prefix may not exceed the address
    // width, so /33 fails for IPv4 and /129 for IPv6, and a slash needs both an address before it
    // and a number after it.
    EXPECT_EQ(rejected, (std::vector<std::string>{"nonsense", "10.0.0.0/33", "1.2.3.4/", "::1/129",
                                                  "/8", "172.16.0.0/x"}));
    const std::pair<const char*, bool> cases[] = {
        {"10.255.0.1", true},      {"11.0.0.1", false},   {"2001:db8:1::5", true},
        {"2001:db9::", false},     {"192.168.1.7", true}, {"192.168.1.8", false},
        {"::ffff:10.1.1.1", true}, {"127.0.0.1", false},
    };
    for (const auto& [address, trusted] : cases) {
        EXPECT_EQ(isTrusted(ranges, ip(address)), trusted) << address;
    }
    rejected.clear();
    // A zero prefix compares no bits, yet it must not match across families: the IPv6 address is
    // still refused.
    const auto everyV4 = parseTrustedProxies("0.0.0.0/0", rejected);
    EXPECT_TRUE(isTrusted(everyV4, ip("203.0.113.1")));
    EXPECT_FALSE(isTrusted(everyV4, ip("2001:db8::1")));
    EXPECT_TRUE(parseTrustedProxies("", rejected).empty());
    EXPECT_TRUE(rejected.empty());
}

// Only the mapped form changes family; a native IPv6 address such as ::1 comes back as it was.
TEST(TrustedProxies, MappedPeersAreIpv4) {
    EXPECT_EQ(unmapped(ip("::ffff:127.0.0.1")), ip("127.0.0.1"));
    EXPECT_TRUE(unmapped(ip("::ffff:127.0.0.1")).is_v4());
    EXPECT_EQ(unmapped(ip("::1")), ip("::1"));
}

// The sign of `port` decides how the second field is read: as the expected host, or as the whole
// failure text.
struct AddressCase {
    std::string_view address;
    std::string_view hostOrFailure;
    int port;  // -1: a failure
};

TEST(ListenAddress, PortIsDecimalOrServiceNameTakenUnchanged) {
    // A failure text is "listen tcp ", the address as given, then ": " and the reason, so the
    // address ":" yields "listen tcp :: invalid port". Leading zeros do not mean octal: "0081" is
    // 81. Blanks are not trimmed, which makes " 81" and "81 " failures.
    const AddressCase cases[] = {
        {":8080", "", 8080},
        {":0", "", 0},
        {":65535", "", 65535},
        {":0081", "", 81},
        {"127.0.0.1:81", "127.0.0.1", 81},
        {"[::1]:81", "::1", 81},
        {":65536", "listen tcp :65536: invalid port", -1},
        {":99999", "listen tcp :99999: invalid port", -1},
        {": 81", "listen tcp : 81: invalid port", -1},
        {":81 ", "listen tcp :81 : invalid port", -1},
        {":-1", "listen tcp :-1: unknown port", -1},
        {":", "listen tcp :: invalid port", -1},
        {":no-such-service-here", "listen tcp :no-such-service-here: unknown port", -1},
        {":1.2.3.4:80", "listen tcp :1.2.3.4:80: invalid port", -1},
        {"8080", "listen tcp 8080: missing port in address", -1},
        {"localhost:80", "listen tcp localhost:80: invalid host (an IP address is needed)", -1},
    };
    for (const AddressCase& c : cases) {
        const auto parsed = parseListenAddress(c.address);
        if (c.port < 0) {
            ASSERT_FALSE(parsed.ok()) << c.address;
            EXPECT_EQ(parsed.failure().text, c.hostOrFailure);
        } else {
            ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.failure().text;
            EXPECT_EQ(parsed.value().host, c.hostOrFailure) << c.address;
            EXPECT_EQ(parsed.value().port, c.port) << c.address;
        }
    }
}

TEST(ListenAddress, ServiceNamesFromTheServicesDatabase) {
    // Names are looked up in the system's database, which minimal installations lack, so the test
    // is skipped there instead of failing.
    if (::access("/etc/services", R_OK) != 0) {
        GTEST_SKIP() << "no services database";
    }
    const auto parsed = parseListenAddress(":http");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().port, 80);
}

TEST(AcceptPause, DoublesFromFiveMillisecondsToOneSecond) {
    using std::chrono::milliseconds;
    // The nth failure in a row waits 5ms times 2 to the power n-1, capped at one second: the 8th
    // gives 640ms, and the 9th would give 1280ms, so it gets 1000ms. The 500th shows that a long
    // run neither overflows nor leaves the cap.
    EXPECT_EQ(acceptPause(1), milliseconds(5));
    EXPECT_EQ(acceptPause(2), milliseconds(10));
    EXPECT_EQ(acceptPause(8), milliseconds(640));
    EXPECT_EQ(acceptPause(9), milliseconds(1000));
    EXPECT_EQ(acceptPause(500), milliseconds(1000));
}

TEST(Paths, PercentDecoding) {
    std::string out;
    // Hex digits are accepted in both cases, an escaped slash becomes a real one, and the three
    // bytes e2 82 ac join into one euro sign.
    EXPECT_TRUE(percentDecode("/a%20b%2Fc%e2%82%ac", out));
    EXPECT_EQ(out, "/a b/c\u20ac");
    for (const std::string_view bad : {"/%", "/%2", "/%zz", "/%2g"}) {
        EXPECT_FALSE(percentDecode(bad, out)) << bad;
    }
}

TEST(Paths, EscapingForLocationAndHtml) {
    std::string out;
    // A question mark or hash left bare would end the path in a Location, and a bare percent sign
    // would start an escape. Non-ASCII characters are escaped byte by byte with upper-case digits,
    // while slashes and the punctuation at the end stay.
    appendPathEscaped(out, "/a b/%/\u20ac/x?y#z/@:;=,+&$!'()*~");
    EXPECT_EQ(out, "/a%20b/%25/%E2%82%AC/x%3Fy%23z/@:;=,+&$!'()*~");
    out.clear();
    appendHtmlEscaped(out, "/a?b=1&c=<\"'>");
    EXPECT_EQ(out, "/a?b=1&amp;c=&lt;&#34;&#39;&gt;");
}

TEST(Paths, SlashVariant) {
    EXPECT_EQ(slashVariant("/api/token/"), "/api/token");
    EXPECT_EQ(slashVariant("/api/token"), "/api/token/");
    // These two are the edge cases: "//" loses one slash, but "/" gains one, because dropping its
    // only slash would leave an empty path.
    EXPECT_EQ(slashVariant("//"), "/");
    EXPECT_EQ(slashVariant("/"), "//");
}

TEST(JsonValues, RecordsMapsAndScalars) {
    std::string out;
    const JsonMember record[] = {
        {"Token", "t<b>&\"\n"}, {"ExpiresTime", std::int64_t{-62135596800}}, {"A", 0}};
    appendJson(out, std::span<const JsonMember>(record));
    EXPECT_EQ(out, R"({"Token":"t\u003cb\u003e\u0026\"\n","ExpiresTime":-62135596800,"A":0})");
    out.clear();
    // A map is written in its own byte order whatever the order of insertion: "B" (0x42), "a"
    // (0x61), "b" (0x62), then é, whose first byte is 0xc3.
    appendJson(out, std::map<std::string, std::string>{
                        {"b", "2"}, {"\xc3\xa9", "3"}, {"B", "1"}, {"a", "0"}});
    EXPECT_EQ(out, "{\"B\":\"1\",\"a\":\"0\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
    out.clear();
    appendJson(out, std::span<const JsonMember>());
    EXPECT_EQ(out, "{}");
    out.clear();
    // The smallest value has no positive counterpart in 64 bits, so a writer that negated first
    // and then printed digits would overflow here.
    appendJson(out, std::int64_t{INT64_MIN});
    EXPECT_EQ(out, "-9223372036854775808");
}

}  // namespace
}  // namespace murla

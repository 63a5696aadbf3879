// The access-log line, plain and coloured, and whether its stream is a terminal.

#include "server/http/access_log.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "logging/run_mode.h"
#include "server/http/server.h"
#include "server/http/server_state.h"
#include "system/terminal.h"
#include "time_zone.h"

namespace murla {
namespace {

using namespace std::chrono_literals;

// Fixed zone, so that the line's local time can be spelled out.
class AccessLine : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture object for each test, so every test starts with a zone
    // object of its own.
    const test::ScopedTimeZone utc{"UTC"};
    // Whole seconds since the epoch; tests that need a fraction add milliseconds to the result.
    static std::chrono::system_clock::time_point at(std::time_t seconds) {
        return std::chrono::system_clock::from_time_t(seconds);
    }
    static constexpr std::time_t kEnd = 1497962096;  // 2017-06-20T12:34:56Z
};

TEST_F(AccessLine, PlainLineHoldsNoEscapeAndAlignsFields) {
    std::string line;
    // The entry's values are end time, status, latency, client, method and path; the last argument
    // chooses colour. The latency is right-aligned to 13 characters: 1.234567ms has ten, so three
    // blanks precede it besides the separator. The method is padded on the right to seven.
    formatAccessLine(line, {at(kEnd), 200, 1234567ns, "127.0.0.1", "GET", "/api/token"}, false);
    EXPECT_EQ(
        line,
        "[MURLA] 2017/06/20 - 12:34:56 | 200 |    1.234567ms | 127.0.0.1 |   GET     /api/token\n");
}

TEST_F(AccessLine, WidthsCountCodePointsAndLongValuesStayWhole) {
    std::string line;
    // PROPFIND is longer than the seven-character method column, so it is followed by the
    // separating blank alone. The status 5 is padded to three characters.
    formatAccessLine(line, {at(kEnd), 5, 52100ns, "::1", "PROPFIND", "/a b"}, false);
    // The micro sign is one character: seven blanks, then 52.1µs.
    EXPECT_EQ(line,
              "[MURLA] 2017/06/20 - 12:34:56 |   5 |        52.1\u00b5s | ::1 |   PROPFIND /a b\n");
    line.clear();
    // Each value here is wider than its column: 1000 has four characters for three, and the
    // latency 18 for 13. They push the line out and are not cut.
    formatAccessLine(line, {at(kEnd), 1000, 100h + 1ns, "", "GET", "/"}, false);
    EXPECT_EQ(line, "[MURLA] 2017/06/20 - 12:34:56 | 1000 | 100h0m0.000000001s |  |   GET     /\n");
}

TEST_F(AccessLine, EndTimeIsLocal) {
    // POSIX zone strings count hours west of UTC, so XXX-8 lies eight hours east and 12:34:57
    // becomes 20:34:57. The expected second is kEnd + 1 because a thread may still hold the text
    // it made for kEnd in UTC.
    const test::ScopedTimeZone eightEast("XXX-8");
    std::string line;
    formatAccessLine(line, {at(kEnd + 1), 200, 0ns, "a", "GET", "/"}, false);
    EXPECT_TRUE(line.starts_with("[MURLA] 2017/06/20 - 20:34:57 |")) << line;
}

TEST_F(AccessLine, TerminalColoursStatusAndMethod) {
    std::string line;
    formatAccessLine(line, {at(kEnd), 200, 1234567ns, "127.0.0.1", "GET", "/api/token"}, true);
    // Without its escape sequences this is exactly the plain line. The status is coloured together
    // with the blank on either side, while the method's colour covers two blanks before the name
    // and is reset before the name itself.
    EXPECT_EQ(line,
              "[MURLA] 2017/06/20 - 12:34:56 |\x1b[97;42m 200 \x1b[0m|    1.234567ms | 127.0.0.1 |"
              "\x1b[97;44m  \x1b[0m GET     /api/token\n");
}

TEST_F(AccessLine, StatusColoursAtTheirEdges) {
    // Both ends of each range are tried: 200 to 299 is green, 300 to 399 dark on white, 400 to 499
    // yellow. The values outside, 199 and 500, are red.
    const std::pair<int, std::string_view> cases[] = {
        {199, "\x1b[97;41m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"}, {300, "\x1b[90;47m"},
        {399, "\x1b[90;47m"}, {400, "\x1b[97;43m"}, {499, "\x1b[97;43m"}, {500, "\x1b[97;41m"},
    };
    for (const auto& [status, colour] : cases) {
        std::string line;
        formatAccessLine(line, {at(kEnd), status, 0ns, "c", "GET", "/"}, true);
        // The search includes both bars, so the colour has to start right after one and be reset
        // right before the other.
        EXPECT_NE(line.find("|" + std::string(colour) + " " + std::to_string(status) + " \x1b[0m|"),
                  std::string::npos)
            << status << ": " << line;
    }
}

TEST_F(AccessLine, MethodColours) {
    // Matching is case-sensitive: "get" is treated like the unlisted PROPFIND. Both get a reset
    // sequence in the colour's place, which keeps the two blanks and the layout.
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

// The JSON line: each value where a pipeline looks for it, strings escaped so that no
// path forges a second line or a field, the credential only where the route names one.
TEST_F(AccessLine, JsonLineHoldsEveryFieldEscaped) {
    const struct {
        const char* name;
        AccessEntry entry;
        std::string line;
    } cases[] = {
        {"a named credential's token",
         {at(kEnd) + 7ms, 200, 12345ns, "127.0.0.1", "GET", "/api/token/ocr", 57, "ocr"},
         R"({"time":"2017-06-20T12:34:56.007Z","status":200,"latency":0.000012345,)"
         R"("client":"127.0.0.1","method":"GET","path":"/api/token/ocr","bytes":57,)"
         R"("credential":"ocr"})"
         "\n"},
        {"no credential, no body yet, a latency past a second",
         {at(kEnd), 404, 61s + 5ns, "unix", "POST", "/x", -1},
         R"({"time":"2017-06-20T12:34:56.000Z","status":404,"latency":61.000000005,)"
         R"("client":"unix","method":"POST","path":"/x","bytes":0})"
         "\n"},
        {"a path with a line feed, a quote, a backslash and an escape sequence",
         {at(kEnd), 404, 0ns, "::1", "GET", "/a\nb\"c\\d\x1b[31m", 18},
         R"({"time":"2017-06-20T12:34:56.000Z","status":404,"latency":0.000000000,)"
         R"("client":"::1","method":"GET","path":"/a\nb\"c\\d\u001b[31m","bytes":18})"
         "\n"},
        {"invalid bytes",
         {at(kEnd), 400, 0ns, "c", "G\xFF", "/\xC3", 0},
         R"({"time":"2017-06-20T12:34:56.000Z","status":400,"latency":0.000000000,)"
         R"("client":"c","method":"G\ufffd","path":"/\ufffd","bytes":0})"
         "\n"},
    };
    for (const auto& c : cases) {
        std::string line = "<6>";  // appended to what the line already holds
        formatAccessJson(line, c.entry);
        EXPECT_EQ(line, "<6>" + c.line) << c.name;
    }
    // A second of its own: each thread keeps the second's text.
    ::setenv("TZ", "XXX-8", 1);
    ::tzset();
    std::string line;
    formatAccessJson(line, {at(kEnd + 2) + 999ms, 200, 0ns, "a", "GET", "/"});
    // Away from UTC the time ends in a numeric offset in place of Z: 12:34:58.999 plus eight
    // hours.
    EXPECT_TRUE(line.starts_with(R"({"time":"2017-06-20T20:34:58.999+08:00",)")) << line;
}

TEST(TerminalTest, PseudoTerminalAnswersAndPipeDoesNot) {
    // The slave end of a pseudo-terminal behaves as a real terminal, so the test needs none of its
    // own to run in.
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    EXPECT_TRUE(isTerminal(slave));
    EXPECT_FALSE(isTerminal(ends[1]));
    setRunMode(RunMode::Test);
    // Output is a terminal while errors go to a pipe, so this shows that `out` alone is enough to
    // set the flag.
    EXPECT_TRUE(createServer({.out = slave, .err = ends[1]}).state->terminal);
    EXPECT_FALSE(createServer({.out = ends[1], .err = ends[1]}).state->terminal);
    // The master has to stay open until here, because closing it hangs up the slave.
    for (const int fd : {master, slave, ends[0], ends[1]}) {
        ::close(fd);
    }
}

}  // namespace
}  // namespace murla

// The start-time fetch seen from outside: build/murla in a fresh working directory,
// reaching the fake OAuth service through HTTPS_PROXY, as an operator would run it.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_oauth.h"
#include "plain_log.h"
#include "process.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 90s;  // a guard against hangs only
// The slash, the plus and the space each change in form encoding: "/" becomes %2F, "+" becomes %2B
// and the space becomes "+". A raw and an encoded secret therefore differ, and a body sent without
// encoding fails the comparison with kFormBody.
const std::string kSecret = "e2e-Secret/+ 42";
const std::string kFormBody =
    "client_id=e2e-client&client_secret=e2e-Secret%2F%2B+42&grant_type=client_credentials";
// "failed" and "Post" touch because the expected log text has no separator there. The cause
// follows the last colon; rows that leave it out accept whatever reason the system gives, since
// messages are compared by prefix.
const std::string kFailedPrefix =
    "Fetch Baidu access token failedPost https://aip.baidubce.com/oauth/2.0/token: ";
// The response body follows directly. When there was no usable answer, as in the redirect loop,
// this text stands alone.
const std::string kNotSuccess = "The response of fetch Baidu access token not success: ";
const LogLine kLoadLine{"info", "Loading token from local file"};
const LogLine kStartLine{"info", "Start fetching token"};
const LogLine kWriteLine{"info", "Write updated token to file"};
// The same text is spelled out in startMurla's waitForErr call, so the two must change together.
// It also marks where startMurla stops collecting lines.
const LogLine kReadyLine{"info", "Murla is ready to go!"};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Keeps the process and its working directory alive together for the length of a test. Members are
// destroyed in reverse order, so `child` goes before the directory the process runs in; keep that
// declaration order.
struct Launched {
    TempDir dir;
    Child child;
    std::vector<LogLine> lines;  // up to and including the ready line
    // A snapshot taken once, right after the wait for the ready line. Later writes are not in it,
    // so the searches for the secret cover the start only.
    std::string output;          // standard output and standard error
};

// Starts murla with the fake as its proxy (unless `env` names proxies of its own) and
// waits for the ready line.
Launched startMurla(const FakeOAuth& fake, Environment env = {},
                    std::optional<std::string> tokenFile = std::nullopt) {
    TempDir dir = makeTempDir();
    // Written before the process starts, because the load is among the first things it does and
    // would otherwise race with this write.
    if (tokenFile) writeFile(dir.path + "/token.json", *tokenFile);
    // A name counts as a proxy setting if it contains either spelling, so HTTP_PROXY and
    // https_proxy both do. The default HTTPS_PROXY is then left out; with it present, a row that
    // tests another variable would pass without that variable being used.
    bool ownProxy = false;
    for (const auto& [name, value] : env) {
        ownProxy = ownProxy || name.find("_PROXY") != std::string::npos ||
                   name.find("_proxy") != std::string::npos;
    }
    // SSL_CERT_FILE names the fake's own CA, without which the TLS connection made through its
    // proxy would be rejected.
    Environment full{{"CLIENT_ID", "e2e-client"},
                     {"CLIENT_SECRET", kSecret},
                     {"PORT", std::to_string(freePort())},
                     {"SSL_CERT_FILE", fake.caFile()}};
    // NO_PROXY goes with the proxy, in both spellings, since that setting decides which hosts are
    // reached without it.
    if (!ownProxy) {
        full.emplace_back("HTTPS_PROXY", fake.proxyUrl());
        full.emplace_back("NO_PROXY", "");
        full.emplace_back("no_proxy", "");
    }
    // Moving is fine because `env` is the function's own copy, but it has to come after the scan
    // above, which still needs the names.
    for (auto& entry : env)
        full.push_back(std::move(entry));
    ProcessOptions options;
    options.env = baseEnv(std::move(full));
    options.workDir = dir.path;
    // Braced initialisers run left to right, so `dir` has been moved from by the time start() is
    // called. That is why options.workDir is set beforehand.
    Launched run{std::move(dir), start(murlaBinary(), options), {}, {}};
    // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns one. After a timeout the run is still returned, and the caller's
    // own checks fail on its lines.
    EXPECT_TRUE(waitForErr(run.child, "Murla is ready to go!", kLimit)) << readErr(run.child);
    run.output = readOut(run.child) + readErr(run.child);
    for (const LogLine& line : parsePlainLog(readErr(run.child))) {
        run.lines.push_back(line);
        // What the process logs once it is ready does not belong to the start, and would make the
        // exact comparisons depend on timing.
        if (line == kReadyLine) break;
    }
    return run;
}

// For failure messages: one "level: message" line per entry, such as "info: Start fetching token".
std::string describe(const std::vector<LogLine>& lines) {
    std::string out;
    for (const LogLine& line : lines)
        out += line.level + ": " + line.message + "\n";
    return out;
}

// The lines between the load's warning and the ready line, checked around them.
std::vector<LogLine> fetchLines(const Launched& run) {
    const auto& lines = run.lines;
    // Three is the least a start without a token file can give: the load line, its warning and the
    // ready line.
    EXPECT_GE(lines.size(), 3u) << describe(lines);
    // EXPECT does not stop the function, so this return keeps lines[1] and the iterator arithmetic
    // below within range.
    if (lines.size() < 3) return {};
    EXPECT_EQ(lines.front(), kLoadLine);
    EXPECT_EQ(lines[1].level, "warning") << "no token file, so the load warns";
    EXPECT_EQ(lines.back(), kReadyLine);
    // Five lines (load, warning, start, write, ready) give the two in the middle; exactly three
    // give an empty vector.
    return {lines.begin() + 2, lines.end() - 1};
}

// The whole successful path in one run: the log lines, the one request the fake received, the file
// written, and the absence of the secret from both file and output.
TEST(StartFetch, FetchesStoresAndKeepsTheSecretToItself) {
    FakeOAuth fake;
    fake.enqueue(tokenAnswer("fresh-token", 3600, "fresh-refresh"));
    Launched run = startMurla(fake);

    EXPECT_EQ(fetchLines(run), (std::vector<LogLine>{kStartLine, kWriteLine})) << run.output;
    const auto requests = fake.requests();
    // Has to be an ASSERT, since requests[0] is read next. It also shows that a successful fetch
    // is not repeated.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, kFormBody);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");

    const auto file = readFile(run.dir.path + "/token.json");
    ASSERT_TRUE(file.has_value());
    // Key order and the lack of spaces are part of the expected format. The comparison stops at
    // the opening quote of BaseTime, whose value depends on when the test runs.
    EXPECT_TRUE(file->starts_with(R"({"access_token":"fresh-token","expires_in":3600,)"
                                  R"("refresh_token":"fresh-refresh","BaseTime":")"))
        << *file;
    EXPECT_EQ(file->find(kSecret), std::string::npos) << *file;
    // The encoded secret reads "e2e-Secret%2F%2B+42" and would slip past a search for kSecret;
    // this shorter text is common to both forms.
    EXPECT_EQ(file->find("e2e-Secret"), std::string::npos) << *file;
    EXPECT_EQ(run.output.find(kSecret), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("e2e-Secret"), std::string::npos) << run.output;
}

// No row stores a token, so each start has to fetch. fetchLines checks the load and ready lines
// around the outcome, and the rows state only what lies between them.
TEST(StartFetch, GoesOnToTheReadyLineWhateverTheOutcome) {
    struct Case {
        const char* name;
        FakeOAuthOptions options;
        std::vector<FakeAnswer> answers;
        // Given to setFallback for a row that needs more answers than it queues: a redirect loop
        // asks again and again.
        std::optional<FakeAnswer> fallback;
        // The values "fake" and "bare" are placeholders. The fake's port is known only once the
        // loop has built it, so they are replaced there.
        Environment env;
        std::vector<LogLine> expected;  // messages of failure lines are prefixes
        // Whether token.json exists afterwards. The directory starts without one, so a file can
        // come only from this run.
        bool writesFile;
    };
    FakeAnswer badRequest;
    badRequest.statusLine = "HTTP/1.1 400 Bad Request";
    badRequest.body = R"({"error":"invalid_client","error_description":"unknown client id"})";
    // The body is a good token and only the reason phrase differs, so the expected failure shows
    // that the status text is compared as well, upper and lower case included.
    FakeAnswer wrongCase = tokenAnswer("t", 3600);
    wrongCase.statusLine = "HTTP/1.1 200 Ok";
    const FakeAnswer emptyOk;
    // Nothing in the test listens on this port, so the connection to the proxy itself fails.
    const std::string closed = "http://127.0.0.1:" + std::to_string(freePort());

    // Two rows are easy to misread. The redirect loop logs two errors, the failed post and then a
    // "not success" line with no body. The empty 200 body gives only a warning: the decoding
    // failure does not stop the write, so the file appears all the same.
    const Case cases[] = {
        {"400 with an error object",
         {},
         {badRequest},
         std::nullopt,
         {},
         {kStartLine, {"error", kNotSuccess + badRequest.body}},
         false},
        {"200 Ok is not 200 OK",
         {},
         {wrongCase},
         std::nullopt,
         {},
         {kStartLine, {"error", kNotSuccess + wrongCase.body}},
         false},
        {"redirect loop",
         {},
         {},
         redirectAnswer(302),
         {},
         {kStartLine,
          {"error", kFailedPrefix + "stopped after 10 redirects"},
          {"error", kNotSuccess}},
         false},
        {"refused CONNECT",
         {.refuseConnect = true},
         {},
         std::nullopt,
         {},
         {kStartLine, {"error", kFailedPrefix}},
         false},
        {"closed proxy port",
         {},
         {},
         std::nullopt,
         {{"HTTPS_PROXY", closed}},
         {kStartLine, {"error", kFailedPrefix}},
         false},
        {"empty 200 body",
         {},
         {emptyOk},
         std::nullopt,
         {},
         {kStartLine,
          {"warning", "Unmarshal json failed: unexpected end of JSON input"},
          kWriteLine},
         true},
        {"HTTP_PROXY when HTTPS_PROXY is absent",
         {},
         {tokenAnswer("t", 3600)},
         std::nullopt,
         {{"HTTP_PROXY", "fake"}},
         {kStartLine, kWriteLine},
         true},
        {"lower-case https_proxy without a scheme",
         {},
         {tokenAnswer("t", 3600)},
         std::nullopt,
         {{"https_proxy", "bare"}},
         {kStartLine, kWriteLine},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fake and a directory per row, so neither queued answers nor a written file carry over
        // to the next.
        FakeOAuth fake(c.options);
        for (const FakeAnswer& answer : c.answers)
            fake.enqueue(answer);
        if (c.fallback) fake.setFallback(*c.fallback);
        Environment env;
        for (const auto& [name, value] : c.env) {
            env.emplace_back(name, value == "fake"   ? fake.proxyUrl()
                                   : value == "bare" ? "127.0.0.1:" + std::to_string(fake.port())
                                                     : value);
        }
        Launched run = startMurla(fake, env);
        const auto lines = fetchLines(run);
        // Guards c.expected[i] below. A wrong count ends the whole test, so the remaining rows do
        // not run.
        ASSERT_EQ(lines.size(), c.expected.size()) << describe(run.lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].level, c.expected[i].level) << describe(run.lines);
            EXPECT_TRUE(lines[i].message.starts_with(c.expected[i].message)) << lines[i].message;
        }
        EXPECT_EQ(readFile(run.dir.path + "/token.json").has_value(), c.writesFile);
        EXPECT_EQ(run.output.find(kSecret), std::string::npos) << run.output;
    }
}

// The middle of the log is compared in full here instead of through fetchLines, because a readable
// token file produces no load warning, and fetchLines insists on one.
TEST(StartFetch, FetchesOnlyWhenTheStoredTokenIsUnusable) {
    struct Case {
        const char* name;
        std::string tokenFile;
        bool fetches;
    };
    // The first row has expires_in 1 and a BaseTime in 2020, which would add up to a token long
    // expired. It is still kept, so the stored ExpiresTime decides. The last row shows that a
    // distant ExpiresTime does not save an empty token.
    const Case cases[] = {
        {"valid for centuries",
         R"({"access_token":"stored","expires_in":1,"refresh_token":"r",)"
         R"("BaseTime":"2020-01-01T00:00:00Z","ExpiresTime":"2999-01-01T00:00:00Z"})",
         false},
        {"expired",
         R"({"access_token":"stored","expires_in":1,"refresh_token":"r",)"
         R"("BaseTime":"2020-01-01T00:00:00Z","ExpiresTime":"2020-01-01T00:00:01Z"})",
         true},
        {"empty access token", R"({"access_token":"","ExpiresTime":"2999-01-01T00:00:00Z"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        // Queued even for the row that must not fetch: a needless fetch would then succeed and
        // show up in the log, the CONNECT count and the file.
        fake.enqueue(tokenAnswer("renewed", 3600));
        Launched run = startMurla(fake, {}, c.tokenFile);
        const std::vector<LogLine> expected =
            c.fetches ? std::vector<LogLine>{kLoadLine, kStartLine, kWriteLine, kReadyLine}
                      : std::vector<LogLine>{kLoadLine, kReadyLine};
        EXPECT_EQ(run.lines, expected) << describe(run.lines);
        // Counts CONNECT requests at the proxy, so it would also notice an attempt that never got
        // as far as a POST.
        EXPECT_EQ(fake.connectTargets().size(), c.fetches ? 1u : 0u);
        const auto file = readFile(run.dir.path + "/token.json");
        ASSERT_TRUE(file.has_value());
        // Checked in both directions: the renewed token must be there after a fetch and must not
        // be there otherwise.
        EXPECT_EQ(file->find(R"("access_token":"renewed")") != std::string::npos, c.fetches)
            << *file;
    }
}

}  // namespace
}  // namespace murla::test

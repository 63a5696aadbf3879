// fetchToken in process, against the fake OAuth service behind its CONNECT proxy: what
// goes on the wire, what is logged, and what ends up held and in ./token.json.

#include "token/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_oauth.h"
#include "plain_log.h"
#include "startup/settings.h"
#include "token/instant.h"
#include "token/renewal.h"
#include "token/token_json.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla {
namespace {

using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeCertificate;
using test::FakeOAuth;
using test::FakeOAuthOptions;
using test::LogLine;

// The fixture's default client secret. It is distinctive enough that finding it in captured output
// can only mean a leak.
const std::string kSecret = "s3cr3t-Value-4711";
// Starts the error line for an exchange that got no usable answer; the cause follows directly. The
// missing separator between "failed" and "Post" is part of the text being compared.
const std::string kFailedPrefix =
    "Fetch Baidu access token failedPost https://aip.baidubce.com/oauth/2.0/token: ";
// Starts the error line for an answer with a status that is not accepted; the response body
// follows it.
const std::string kNotSuccess = "The response of fetch Baidu access token not success: ";
const LogLine kStartLine{"info", "Start fetching token"};
const LogLine kWriteLine{"info", "Write updated token to file"};

// Cleared before each test, so that proxy or certificate settings of the machine running the tests
// cannot change where a fetch goes or whom it trusts.
const char* const kSteeringVariables[] = {
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",    "NO_PROXY",
    "no_proxy",    "ALL_PROXY",   "all_proxy",  "SSL_CERT_FILE", "SSL_CERT_DIR"};

// Standard error redirected into a file while it lives.
class StderrCapture {
  public:
    // The original descriptor 2 is duplicated before dup2 replaces it; without that copy there
    // would be no way back. Redirecting the descriptor, not a stream object, also catches output
    // written by C code or by other threads.
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2)) { dup2(fileno(file_), 2); }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    // A copy would close the same file and restore the same descriptor a second time.
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Standard error is put back first, so nothing more lands in the file while it is read. The
    // rewind is needed because the redirected descriptor shares its file offset with file_, which
    // therefore stands at the end of what was written.
    std::string finish() {
        restore();
        std::string out;
        std::rewind(file_);
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;)
            out.append(chunk, n);
        return out;
    }

  private:
    // Runs from finish() and again from the destructor; setting saved_ to -1 turns the second call
    // into a no-op instead of closing a descriptor number that may since belong to something else.
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_;
};

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    // Binding with port 0 lets the kernel choose a free port, and getsockname reads the choice
    // back. The socket is closed without ever listening, so a connection to that port is refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Adds a duration and carries whole seconds out of the nanoseconds. A base with 500,000,000 ns
// plus 854,775,807 ns makes 1,354,775,807, so one second is carried and 354,775,807 ns remain. The
// seconds may be negative, as in the case with a lifetime of -1.
Instant plus(Instant base, std::int64_t seconds, std::int64_t nanos = 0) {
    std::int64_t totalNanos = base.nanos + nanos;
    base.unixSeconds += seconds + totalNanos / 1'000'000'000;
    base.nanos = static_cast<std::int32_t>(totalNanos % 1'000'000'000);
    return base;
}

std::string describe(const std::vector<LogLine>& lines) {
    std::ostringstream out;
    for (const LogLine& line : lines)
        out << line.level << ": " << line.message << "\n";
    return out.str();
}

// Gives each test an empty temporary working directory, because the token file is opened by a
// relative name, and a fresh keeper with known credentials. The environment is shared by the whole
// process, so SetUp resets the variables that matter instead of relying on what the previous test
// left. A test normally calls useFake, queues answers, calls fetch and then inspects the log, the
// fake and the token.
class FetchTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name into this array, so it must be a modifiable copy and
        // not a pointer to a literal.
        char pattern[] = "/tmp/murla-fetch-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        previousDirectory_ = std::filesystem::current_path();
        std::filesystem::current_path(directory_);
        for (const char* name : kSteeringVariables)
            unsetenv(name);
        // Nothing may bypass the fake: an empty list exempts no host.
        setenv("NO_PROXY", "", 1);
        setenv("no_proxy", "", 1);
        keeper_.clientId = "murla-client";
        keeper_.clientSecret = kSecret;
    }

    void TearDown() override {
        // The process leaves the directory before it is deleted, so the next test does not start
        // in one that no longer exists.
        std::filesystem::current_path(previousDirectory_);
        std::filesystem::remove_all(directory_);
    }

    // Must run before fetch(), which reads the environment again on each call. It trusts the
    // fake's CA through a file; tests that need another proxy or trust source override these
    // variables afterwards. setenv copies the strings, so the temporaries may end here.
    static void useFake(const FakeOAuth& fake) {
        setenv("HTTPS_PROXY", fake.proxyUrl().c_str(), 1);
        setenv("SSL_CERT_FILE", fake.caFile().c_str(), 1);
    }

    // Runs one fetch and returns its log lines; no line may carry the secret.
    std::vector<LogLine> fetch() {
        // The service reads its settings once at start; each case here sets its own.
        keeper_.fetch = readSettings().fetch;
        // Capturing starts after the settings are read, so the returned lines come from the fetch
        // itself.
        StderrCapture capture;
        fetchToken(keeper_);
        const std::string output = capture.finish();
        // Searches for the keeper's current secret, not kSecret, so tests that replace the secret
        // are covered as well.
        EXPECT_EQ(output.find(keeper_.clientSecret), std::string::npos) << output;
        return test::parsePlainLog(output);
    }

    // A held token and a token file that a failed fetch must leave alone.
    void holdSentinel() {
        // Memory and file get different contents, and the file's text is not even JSON, so a
        // rewrite of either one shows. The unnamed ofstream is destroyed at the end of its
        // statement, which flushes and closes the file before a fetch can look at it.
        Token sentinel;
        sentinel.AccessToken = "sentinel";
        sentinel.ExpiresIn = 7;
        keeper_.token.store(makeHeldToken(sentinel));
        std::ofstream("token.json") << kSentinelFile;
    }

    void expectSentinelKept() {
        const auto held = heldRecord(keeper_);
        // A failed ASSERT returns from this helper but not from the calling test, which goes on
        // with its next statement.
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->AccessToken, "sentinel");
        EXPECT_EQ(readFile("token.json"), kSentinelFile);
    }

    // The held token is the file's record, with its times stamped around the fetch.
    std::shared_ptr<const Token> expectWrittenAndHeld(Instant before, Instant after) {
        const auto held = heldRecord(keeper_);
        // ASSERT macros need a function returning void, so this one records the failure, returns
        // the null pointer and leaves it to the caller to stop.
        EXPECT_NE(held, nullptr);
        if (held == nullptr) return held;
        EXPECT_LE(before, held->BaseTime);
        EXPECT_LE(held->BaseTime, after);
        const auto file = readFile("token.json");
        EXPECT_TRUE(file.has_value());
        Token stored;
        // A missing file is decoded as empty text, which yields an ordinary test failure where
        // value() would throw.
        EXPECT_TRUE(decodeToken(file.value_or(""), stored).ok());
        // Compares the whole record, so the times written to the file must read back exactly as
        // they are held, down to the nanosecond.
        EXPECT_EQ(stored, *held);
        return held;
    }

    static constexpr const char* kSentinelFile = "sentinel file";
    std::string directory_;
    std::filesystem::path previousDirectory_;
    TokenKeeper keeper_;
};

TEST_F(FetchTest, SendsTheFormWithItsEscapes) {
    struct Case {
        const char* name;
        std::string id;
        std::string secret;
        std::string body;
    };
    // Form encoding turns a blank into "+", so a real plus has to become %2B: "my id" gives my+id
    // and "a+b" gives a%2Bb. Characters outside ASCII are escaped byte by byte, which is why one e
    // acute takes two escapes. The four unreserved marks stay as they are.
    const Case cases[] = {
        {"plain", "abc", "XYZ123",
         "client_id=abc&client_secret=XYZ123&grant_type=client_credentials"},
        {"blank", "my id", "a b",
         "client_id=my+id&client_secret=a+b&grant_type=client_credentials"},
        {"slash", "a/b", "/", "client_id=a%2Fb&client_secret=%2F&grant_type=client_credentials"},
        {"plus", "a+b", "++", "client_id=a%2Bb&client_secret=%2B%2B&grant_type=client_credentials"},
        {"e acute", "\xC3\xA9t\xC3\xA9", "caf\xC3\xA9",
         "client_id=%C3%A9t%C3%A9&client_secret=caf%C3%A9&grant_type=client_credentials"},
        {"unreserved marks", "-._~", "~_.-",
         "client_id=-._~&client_secret=~_.-&grant_type=client_credentials"},
    };
    FakeOAuth fake;
    useFake(fake);
    for (const Case& c : cases) {
        fake.enqueue(test::tokenAnswer("t", 3600));
        keeper_.clientId = c.id;
        keeper_.clientSecret = c.secret;
        fetch();
    }
    const auto requests = fake.requests();
    // Requests are matched to cases by position, so the counts must agree before the loop indexes
    // both.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, cases[i].body) << cases[i].name;
    }
}

TEST_F(FetchTest, SendsOnlyTheExpectedHeaders) {
    FakeOAuth fake;
    useFake(fake);
    fake.enqueue(test::tokenAnswer("t", 3600));
    fetch();

    // The single CONNECT names the provider's host and port, which shows that the fake is reached
    // as a tunnel and that the provider's name is left to the proxy.
    EXPECT_EQ(fake.connectTargets(), std::vector<std::string>{"aip.baidubce.com:443"});
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const test::FakeRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/oauth/2.0/token");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.header("Host"), "aip.baidubce.com");
    EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
    // The version is taken from the libcurl loaded at run time, so a library upgrade does not
    // break the comparison.
    EXPECT_EQ(request.header("User-Agent"),
              std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version);
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip");
    // Collecting the names catches an unexpected header that the checks by name above would miss.
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers)
        names.insert(name);
    // No Authorization, Cookie, Accept or Expect: only these five.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding",
                                            "Content-Length", "Content-Type"}));

    // HTTP/2 is offered during the handshake; the fake picks HTTP/1.1.
    const auto offers = fake.alpnOffers();
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0], (std::vector<std::string>{"h2", "http/1.1"}));
}

TEST_F(FetchTest, LongSecretStillGoesAsOnePlainPost) {
    FakeOAuth fake;
    useFake(fake);
    fake.enqueue(test::tokenAnswer("t", 3600));
    keeper_.clientSecret = std::string(4000, 'k');  // large enough for libcurl to think of Expect
    fetch();
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
    // The letter k needs no escaping, so the expected body is plain concatenation.
    EXPECT_EQ(requests[0].body, "client_id=murla-client&client_secret=" + keeper_.clientSecret +
                                    "&grant_type=client_credentials");
}

TEST_F(FetchTest, StampsStoresAndHoldsAnAcceptedToken) {
    struct Case {
        const char* name;
        std::string body;
        std::string accessToken;
        std::int64_t expiresIn;
        std::int64_t lifetimeSeconds;  // ExpiresTime - BaseTime
        std::int64_t lifetimeNanos;
    };
    // The last row passes the limit of a signed 64-bit nanosecond count: 9223372037 seconds would
    // need 9,223,372,037,000,000,000 ns, but the largest value is 9,223,372,036,854,775,807. The
    // lifetime therefore stops at 9223372036 s and 854775807 ns, while ExpiresIn keeps the number
    // the provider sent. A missing expires_in counts as 0, and a negative one puts ExpiresTime
    // before BaseTime.
    const Case cases[] = {
        {"an hour", R"({"access_token":"tok-1","expires_in":3600,"refresh_token":"r"})", "tok-1",
         3600, 3600, 0},
        {"zero lifetime", R"({"access_token":"tok-2","expires_in":0})", "tok-2", 0, 0, 0},
        {"no lifetime", R"({"access_token":"tok-3"})", "tok-3", 0, 0, 0},
        {"negative lifetime", R"({"access_token":"tok-4","expires_in":-1})", "tok-4", -1, -1, 0},
        {"other members ignored, times overwritten",
         R"({"BaseTime":"2001-01-01T00:00:00Z","ExpiresTime":"2002-01-01T00:00:00Z",)"
         R"("scope":"x","session_key":"k","access_token":"tok-5","expires_in":60})",
         "tok-5", 60, 60, 0},
        {"keys in another case", R"({"ACCESS_TOKEN":"tok-6","Expires_In":10})", "tok-6", 10, 10, 0},
        {"a lifetime beyond the nanosecond range saturates",
         R"({"access_token":"tok-7","expires_in":9223372037})", "tok-7", 9223372037, 9223372036,
         854775807},
    };
    FakeOAuth fake;
    useFake(fake);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnswer answer;
        answer.body = c.body;
        fake.enqueue(answer);
        // These two readings bracket the fetch; BaseTime has to fall between them, which also
        // rules out the BaseTime that one of the bodies supplies.
        const Instant before = now();
        const auto lines = fetch();
        const Instant after = now();
        EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, kWriteLine})) << describe(lines);
        const auto held = expectWrittenAndHeld(before, after);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->AccessToken, c.accessToken);
        EXPECT_EQ(held->ExpiresIn, c.expiresIn);
        // Counted from the held BaseTime and not from the test's own clock readings, so the
        // comparison can be exact.
        EXPECT_EQ(held->ExpiresTime, plus(held->BaseTime, c.lifetimeSeconds, c.lifetimeNanos));
    }
}

TEST_F(FetchTest, EmptyAnswerIsHeldAsAnEmptyRecord) {
    FakeOAuth fake;
    useFake(fake);
    FakeAnswer answer;  // 200 OK, no body
    fake.enqueue(answer);
    // Here the sentinel is expected to disappear: a 200 answer that cannot be decoded logs a
    // warning but still replaces both the held token and the file.
    holdSentinel();
    const Instant before = now();
    const auto lines = fetch();
    const Instant after = now();
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         kStartLine,
                         {"warning", "Unmarshal json failed: unexpected end of JSON input"},
                         kWriteLine}))
        << describe(lines);
    const auto held = expectWrittenAndHeld(before, after);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->AccessToken, "");
    // With no lifetime decoded, the record expires at the moment it was stamped.
    EXPECT_EQ(held->ExpiresTime, held->BaseTime);
}

TEST_F(FetchTest, DecompressesAGzipAnswer) {
    FakeOAuth fake;
    useFake(fake);
    FakeAnswer answer = test::tokenAnswer("zipped-token", 3600);
    answer.gzip = true;
    fake.enqueue(answer);
    const Instant before = now();
    const auto lines = fetch();
    EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, kWriteLine})) << describe(lines);
    // The second time is read while the arguments are evaluated, after fetch() has returned, so it
    // still bounds BaseTime from above.
    const auto held = expectWrittenAndHeld(before, now());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->AccessToken, "zipped-token");
}

TEST_F(FetchTest, RejectsEveryStatusButExactly200Ok) {
    struct Case {
        const char* name;
        std::string statusLine;
        std::string body;
    };
    // The rejected answers mostly carry a perfectly good token, so code that looked at the body
    // before the status would be caught holding "not-taken".
    const std::string tokenBody = test::tokenAnswer("not-taken", 3600).body;
    // The reason phrase counts, with its case: "200 Ok" and a bare "200" are refused just like
    // 201. The row for status 500 holds line feeds, quotes, a backslash and a byte that is not
    // UTF-8, all of which must reach the log unescaped.
    const Case cases[] = {
        {"reason phrase in another case", "HTTP/1.1 200 Ok", tokenBody},
        {"no reason phrase", "HTTP/1.1 200", tokenBody},
        {"another phrase", "HTTP/1.1 200 Fine", tokenBody},
        {"201", "HTTP/1.1 201 Created", tokenBody},
        {"400 with an error object", "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid_client","error_description":"unknown client id"})"},
        {"body kept byte for byte", "HTTP/1.1 500 Internal Server Error",
         "line one\n\t\"quoted\" \\ \xff end\n"},
        {"empty body", "HTTP/1.1 503 Service Unavailable", ""},
    };
    FakeOAuth fake;
    useFake(fake);
    // Placed once before the loop, since no row may disturb it; a change made by one row would
    // show in that row's own check.
    holdSentinel();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAnswer answer;
        answer.statusLine = c.statusLine;
        answer.body = c.body;
        fake.enqueue(answer);
        const auto lines = fetch();
        EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, {"error", kNotSuccess + c.body}}))
            << describe(lines);
        expectSentinelKept();
    }
}

TEST_F(FetchTest, BodyCutShortCountsAsReadSoFar) {
    FakeOAuth fake;
    useFake(fake);
    holdSentinel();

    FakeAnswer failed;
    failed.statusLine = "HTTP/1.1 400 Bad Request";
    // Promises 500 bytes, sends far fewer and then closes, so the transfer ends with an error
    // after part of the body has arrived. For a refused status the part received is logged as if
    // it were the whole body.
    failed.headers = {{"Content-Length", "500"}};
    failed.body = R"({"error":"cut)";
    failed.close = true;
    fake.enqueue(failed);
    auto lines = fetch();
    EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, {"error", kNotSuccess + failed.body}}))
        << describe(lines);
    expectSentinelKept();

    // The same cut under status 200 goes the way of an undecodable answer: a warning, then an
    // empty record that is written and held, with no transport error logged.
    FakeAnswer accepted;
    accepted.headers = {{"Content-Length", "500"}};
    accepted.body = R"({"access_token":"cut)";
    accepted.close = true;
    fake.enqueue(accepted);
    const Instant before = now();
    lines = fetch();
    // The lines are checked one by one because the JSON error's wording is left open; only its
    // beginning is fixed.
    ASSERT_EQ(lines.size(), 3u) << describe(lines);
    EXPECT_EQ(lines[1].level, "warning");
    EXPECT_TRUE(lines[1].message.starts_with("Unmarshal json failed: ")) << lines[1].message;
    EXPECT_EQ(lines[2], kWriteLine);
    const auto held = expectWrittenAndHeld(before, now());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->AccessToken, "");  // an input cut short decodes nothing
}

TEST_F(FetchTest, FollowsRedirectsWithTheRightMethod) {
    struct Case {
        int code;
        bool repost;
    };
    // After 301, 302 and 303 the POST becomes a GET without a body or its headers; 307 and 308
    // repeat the POST with the same form, credentials included.
    const Case cases[] = {{301, false}, {302, false}, {303, false}, {307, true}, {308, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FakeOAuth fake;
        useFake(fake);
        FakeAnswer redirect = test::redirectAnswer(c.code, "/oauth/2.0/moved?x=1");
        // Planted so that the check on the second request means something: a client that kept
        // cookies would send this one back.
        redirect.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
        fake.enqueue(redirect);
        fake.enqueue(test::tokenAnswer("after-redirect", 3600));
        const Instant before = now();
        const auto lines = fetch();
        EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, kWriteLine})) << describe(lines);
        const auto held = expectWrittenAndHeld(before, now());
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->AccessToken, "after-redirect");

        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 2u);
        const test::FakeRequest& second = requests[1];
        EXPECT_EQ(second.target, "/oauth/2.0/moved?x=1");
        EXPECT_EQ(second.header("Cookie"), std::nullopt);
        EXPECT_EQ(second.header("Authorization"), std::nullopt);
        if (c.repost) {
            EXPECT_EQ(second.method, "POST");
            EXPECT_EQ(second.body, requests[0].body);
            EXPECT_EQ(second.header("Content-Type"), "application/x-www-form-urlencoded");
        } else {
            EXPECT_EQ(second.method, "GET");
            EXPECT_EQ(second.body, "");
            EXPECT_EQ(second.header("Content-Type"), std::nullopt);
            EXPECT_EQ(second.header("Content-Length"), std::nullopt);
        }
    }
}

TEST_F(FetchTest, GivesUpAfterTenRequestsOfARedirectLoop) {
    for (const int code : {302, 307}) {
        SCOPED_TRACE(code);
        FakeOAuth fake;
        useFake(fake);
        FakeAnswer loop = test::redirectAnswer(code);
        loop.body = "redirect body that is not logged";
        // The fallback answers as often as it is asked, which one queued answer would not, so the
        // loop could go on without end if the client did not stop it.
        fake.setFallback(loop);
        holdSentinel();
        const auto lines = fetch();
        // Giving up logs two errors: the failure with its cause, then the not-success line with
        // nothing after it. That second line is what shows that the body of the last redirect was
        // dropped.
        EXPECT_EQ(lines,
                  (std::vector<LogLine>{kStartLine,
                                        {"error", kFailedPrefix + "stopped after 10 redirects"},
                                        {"error", kNotSuccess}}))
            << describe(lines);
        // The limit counts requests and not hops: the first POST plus nine followed redirects make
        // ten.
        EXPECT_EQ(fake.requests().size(), 10u);
        expectSentinelKept();
    }
}

TEST_F(FetchTest, UnreachableProviderLeavesEverythingAlone) {
    struct Case {
        const char* name;
        FakeOAuthOptions options;
        bool closedProxyPort;
        bool noAnswer;
        bool credentialsInProxy;
    };
    const Case cases[] = {
        {"refused CONNECT", {.refuseConnect = true}, false, false, false},
        {"closed proxy port", {}, true, false, false},
        {"closed proxy port, the secret as proxy password", {}, true, false, true},
        {"connection closed without an answer", {}, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake(c.options);
        useFake(fake);
        if (c.closedProxyPort) {
            // Puts the secret inside the proxy URL. If an error message quoted that URL, the
            // search in fetch() would find the secret and fail the test.
            const std::string user = c.credentialsInProxy ? "user:" + kSecret + "@" : "";
            const std::string proxy =
                "http://" + user + "127.0.0.1:" + std::to_string(closedPort());
            // Replaces the address that useFake has just set, so this has to come after it.
            setenv("HTTPS_PROXY", proxy.c_str(), 1);
        }
        if (c.noAnswer) {
            FakeAnswer silent;
            silent.noAnswer = true;
            fake.setFallback(silent);
        }
        holdSentinel();
        const auto lines = fetch();
        ASSERT_EQ(lines.size(), 2u) << describe(lines);
        EXPECT_EQ(lines[0], kStartLine);
        EXPECT_EQ(lines[1].level, "error");
        EXPECT_TRUE(lines[1].message.starts_with(kFailedPrefix)) << lines[1].message;
        EXPECT_GT(lines[1].message.size(), kFailedPrefix.size()) << "a cause follows";
        expectSentinelKept();
    }
}

TEST_F(FetchTest, VerifiesTheProviderCertificate) {
    enum class Trust { kFile, kDirectory, kSystem };
    struct Case {
        const char* name;
        FakeCertificate certificate;
        Trust trust;
        bool accepted;
    };
    const Case cases[] = {
        {"test CA from SSL_CERT_FILE", FakeCertificate::kProvider, Trust::kFile, true},
        {"test CA from SSL_CERT_DIR", FakeCertificate::kProvider, Trust::kDirectory, true},
        {"the system roots do not know the test CA", FakeCertificate::kProvider, Trust::kSystem,
         false},
        {"certificate for another host", FakeCertificate::kOtherHost, Trust::kFile, false},
        {"certificate from an untrusted CA", FakeCertificate::kUntrustedCa, Trust::kFile, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake({.certificate = c.certificate});
        useFake(fake);
        // Drops the file set by useFake, so that each row has exactly the trust source it names;
        // with the file still set, the rows for the directory and the system roots would prove
        // nothing.
        unsetenv("SSL_CERT_FILE");
        if (c.trust == Trust::kFile) setenv("SSL_CERT_FILE", fake.caFile().c_str(), 1);
        if (c.trust == Trust::kDirectory) setenv("SSL_CERT_DIR", fake.caDir().c_str(), 1);
        fake.enqueue(test::tokenAnswer("verified", 3600));
        holdSentinel();
        const auto lines = fetch();
        // Neither useFake nor the start of the loop clears this variable. Left in place, the
        // directory row would make the next one, which expects the system roots to refuse the test
        // CA, trust it after all.
        unsetenv("SSL_CERT_DIR");
        if (c.accepted) {
            EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, kWriteLine})) << describe(lines);
            const auto held = heldRecord(keeper_);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(held->AccessToken, "verified");
        } else {
            ASSERT_EQ(lines.size(), 2u) << describe(lines);
            EXPECT_EQ(lines[1].level, "error");
            EXPECT_TRUE(lines[1].message.starts_with(kFailedPrefix)) << lines[1].message;
            // The handshake has to fail before the form is sent, because the form carries the
            // client secret.
            EXPECT_TRUE(fake.requests().empty()) << "no request may pass a failed handshake";
            expectSentinelKept();
        }
    }
}

TEST_F(FetchTest, TakesTheProxyFromTheEnvironment) {
    struct Case {
        const char* name;
        // The words "fake" and "bare" are placeholders, since the address is unknown until the
        // loop creates the fake. "fake" becomes its proxy URL, "bare" becomes host and port
        // without a scheme, and other values are used as written.
        std::vector<std::pair<const char*, std::string>> variables;  // "fake": its address
        bool reachesFake;
    };
    const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort());
    const Case cases[] = {
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "fake"}}, true},
        {"https_proxy", {{"https_proxy", "fake"}}, true},
        {"HTTP_PROXY when no https variable is set", {{"HTTP_PROXY", "fake"}}, true},
        {"http_proxy", {{"http_proxy", "fake"}}, true},
        {"a value without a scheme", {{"HTTPS_PROXY", "bare"}}, true},
        {"HTTPS_PROXY wins over HTTP_PROXY",
         {{"HTTPS_PROXY", closed}, {"HTTP_PROXY", "fake"}},
         false},
        {"ALL_PROXY is not consulted", {{"HTTPS_PROXY", "fake"}, {"ALL_PROXY", closed}}, true},
        {"NO_PROXY for another host changes nothing",
         {{"HTTPS_PROXY", "fake"}, {"NO_PROXY", "example.com,localhost"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        setenv("SSL_CERT_FILE", fake.caFile().c_str(), 1);
        // Removes what the previous row set. useFake is not called here because it would set
        // HTTPS_PROXY and hide the variable under test.
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
            unsetenv(name);
        }
        for (const auto& [name, value] : c.variables) {
            const std::string resolved = value == "fake" ? fake.proxyUrl()
                                         : value == "bare"
                                             ? "127.0.0.1:" + std::to_string(fake.port())
                                             : value;
            setenv(name, resolved.c_str(), 1);
        }
        fake.enqueue(test::tokenAnswer("via-proxy", 3600));
        const auto lines = fetch();
        // The loop above clears four variables, so the other two that rows may set are put back
        // here: ALL_PROXY absent and NO_PROXY empty, as SetUp left them.
        unsetenv("ALL_PROXY");
        setenv("NO_PROXY", "", 1);
        if (c.reachesFake) {
            EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, kWriteLine})) << describe(lines);
            EXPECT_EQ(fake.requests().size(), 1u);
        } else {
            ASSERT_EQ(lines.size(), 2u) << describe(lines);
            EXPECT_TRUE(lines[1].message.starts_with(kFailedPrefix)) << lines[1].message;
            // The fetch failed at the closed port and did not fall back to the fake named in
            // HTTP_PROXY.
            EXPECT_TRUE(fake.connectTargets().empty());
        }
    }
}

// NO_PROXY lets libcurl connect directly, so this runs in a network namespace of its
// own with only loopback up: the provider's name cannot resolve and nothing outside
// is reachable. The test re-runs itself there.
TEST_F(FetchTest, NoProxyBypassesTheProxy) {
    // The variable marks the inner run. Without it the test starts itself again inside the
    // namespace and just reports the result; with it the cases below are executed.
    if (std::getenv("MURLA_FETCH_IN_NETNS") == nullptr) {
        if (geteuid() != 0 || std::system("unshare -n true >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs root and unshare -n for a private network namespace";
        }
        // The link is resolved here because /proc/self/exe, read inside the shell, would name the
        // shell.
        const std::string self = std::filesystem::read_symlink("/proc/self/exe");
        // The argument after the sh -c script becomes $0, so the path reaches exec without being
        // pasted into the quoted script. Loopback has to be brought up first: it starts down in a
        // new namespace, and the fake is reached through it. The filter restricts the inner run to
        // this one test.
        const std::string command =
            "MURLA_FETCH_IN_NETNS=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
            "--gtest_filter=FetchTest.NoProxyBypassesTheProxy' '" +
            self + "'";
        const int status = std::system(command.c_str());
        // WEXITSTATUS has a meaning only after a normal exit. As exec replaces the shell, the
        // status is that of the inner test program, which is nonzero when a check there failed.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespace failed";
        return;
    }

    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        bool bypasses;
    };
    // The last rows are where libcurl's own reading of these variables would differ.
    const Case cases[] = {
        {"the host itself", {{"NO_PROXY", "aip.baidubce.com"}}, true},
        {"lower-case variable, subdomains", {{"no_proxy", ".baidubce.com"}}, true},
        {"wildcard", {{"NO_PROXY", "*"}}, true},
        {"parent domain with the port", {{"NO_PROXY", "localhost,baidubce.com:443"}}, true},
        {"another host", {{"NO_PROXY", "other.example"}}, false},
        {"subdomains only, not the host", {{"NO_PROXY", ".aip.baidubce.com"}}, false},
        {"NO_PROXY before no_proxy", {{"NO_PROXY", "other.example"}, {"no_proxy", "*"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        useFake(fake);
        // SetUp left both variables set to an empty list. They are removed so that each row sees
        // just its own, and so that the lower-case row is not decided by an upper-case variable
        // that exists but is empty.
        unsetenv("NO_PROXY");
        unsetenv("no_proxy");
        for (const auto& [name, list] : c.variables)
            setenv(name, list, 1);
        fake.enqueue(test::tokenAnswer("proxied", 3600));
        const auto lines = fetch();
        if (c.bypasses) {
            // Bypassing shows up as a failure here: the direct attempt has no way to resolve the
            // provider's name inside the namespace.
            ASSERT_EQ(lines.size(), 2u) << describe(lines);
            EXPECT_TRUE(lines[1].message.starts_with(kFailedPrefix)) << lines[1].message;
            // A direct attempt fails on the provider's own name, not on the proxy's.
            EXPECT_NE(lines[1].message.find("aip.baidubce.com", kFailedPrefix.size()),
                      std::string::npos)
                << lines[1].message;
            EXPECT_TRUE(fake.connectTargets().empty()) << "the proxy was used";
        } else {
            EXPECT_EQ(lines, (std::vector<LogLine>{kStartLine, kWriteLine})) << describe(lines);
            EXPECT_EQ(fake.connectTargets().size(), 1u);
        }
    }
}

TEST_F(FetchTest, ReusesTheConnectionForTheNextFetch) {
    FakeOAuth fake;
    useFake(fake);
    fake.enqueue(test::tokenAnswer("first", 3600));
    fake.enqueue(test::tokenAnswer("second", 3600));
    fetch();
    // fetch() assigns the keeper freshly read settings before each call, so the open connection
    // has to outlive that assignment to be used again.
    fetch();
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connection, requests[1].connection);
    // One CONNECT for two requests confirms that the tunnel itself was kept, not just that the
    // connection numbers agree.
    EXPECT_EQ(fake.connectTargets().size(), 1u);
    EXPECT_EQ(heldRecord(keeper_)->AccessToken, "second");
}

TEST_F(FetchTest, ConcurrentFetchesDoNotWaitForEachOther) {
    FakeOAuth fake;
    useFake(fake);
    // Each answer waits until both requests are in: fetches that ran one after another
    // would get 503 instead.
    for (const char* name : {"one", "two"}) {
        FakeAnswer answer = test::tokenAnswer(name, 3600);
        answer.waitForRequests = 2;
        fake.enqueue(answer);
    }
    // The threads call fetchToken directly because the fetch() helper writes keeper_.fetch and
    // redirects standard error, both shared between them. The settings are read once, before the
    // second thread exists.
    keeper_.fetch = readSettings().fetch;
    StderrCapture capture;
    std::thread other([this] { fetchToken(keeper_); });
    fetchToken(keeper_);
    // Joined before the capture ends, so that lines from the other thread cannot arrive after
    // standard error is restored.
    other.join();
    const std::string output = capture.finish();
    const auto lines = test::parsePlainLog(output);
    EXPECT_EQ(output.find(kSecret), std::string::npos);
    // The two fetches may log in any order, so the lines are counted and not compared in sequence:
    // two starts and two writes make four.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kWriteLine), 2) << describe(lines);
    EXPECT_EQ(lines.size(), 4u) << describe(lines);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    // A connection that is busy with one fetch must not be handed to the other.
    EXPECT_NE(requests[0].connection, requests[1].connection);
    const auto held = heldRecord(keeper_);
    ASSERT_NE(held, nullptr);
    // Whichever fetch stores last wins, and the test accepts either.
    EXPECT_TRUE(held->AccessToken == "one" || held->AccessToken == "two") << held->AccessToken;
}

TEST_F(FetchTest, SecretEchoedByTheProviderIsNotLogged) {
    FakeOAuth fake;
    useFake(fake);
    FakeAnswer echo;
    echo.statusLine = "HTTP/1.1 401 Unauthorized";
    echo.body = R"({"error":"invalid_client","secret":")" + kSecret + R"("})";
    fake.enqueue(echo);
    holdSentinel();
    const auto lines = fetch();  // checks the whole output for the secret
    ASSERT_EQ(lines.size(), 2u) << describe(lines);
    // Just the secret is replaced; the rest of the provider's answer stays readable in the log.
    EXPECT_EQ(lines[1].message,
              kNotSuccess + R"({"error":"invalid_client","secret":"[redacted]"})");
    expectSentinelKept();
}

TEST_F(FetchTest, StalledProviderFailsAtTheExchangeLimit) {
    FakeOAuth fake;
    useFake(fake);
    FakeAnswer late = test::tokenAnswer("too-late", 3600);
    // Far longer than the fetch may take, so the answer cannot arrive in time. The test really
    // waits for the limit to pass and is slow for that reason.
    late.delay = 120s;
    fake.enqueue(late);
    holdSentinel();
    const auto lines = fetch();
    ASSERT_EQ(lines.size(), 2u) << describe(lines);
    EXPECT_TRUE(lines[1].message.starts_with(kFailedPrefix)) << lines[1].message;
    EXPECT_NE(lines[1].message.find("timed out"), std::string::npos) << lines[1].message;
    expectSentinelKept();
}

TEST_F(FetchTest, StalledHandshakeFailsAtItsOwnLimit) {
    FakeOAuth fake({.stallHandshake = true});
    useFake(fake);
    holdSentinel();
    const auto lines = fetch();
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         kStartLine,
                         {"error", kFailedPrefix + "TLS handshake timed out after 10 seconds"}}))
        << describe(lines);
    // The CONNECT was received, so the time ran out in the TLS handshake and not while reaching
    // the proxy.
    EXPECT_EQ(fake.connectTargets().size(), 1u);
    expectSentinelKept();
}

// What an observer registered at start is told, fetch by fetch.
TEST_F(FetchTest, ObserverIsToldOfEveryOutcomeWriteFailureAndHeldToken) {
    // Filled by the observer's callbacks and read by the test, both under the mutex. The callbacks
    // hold a reference to this local while keeper_ belongs to the fixture and lives longer, so no
    // fetch may still be running when the test body ends.
    struct Seen {
        std::mutex mutex;
        std::vector<FetchOutcome> outcomes;
        int writeFailures = 0;
        std::vector<std::string> held;
    } seen;
    // Registered once for the whole loop, which is why each case empties the records before it
    // fetches.
    addObserver(keeper_, {
                             .fetchEnded =
                                 [&seen](const FetchOutcome& outcome) {
                                     const std::lock_guard lock(seen.mutex);
                                     seen.outcomes.push_back(outcome);
                                 },
                             .writeFailed =
                                 [&seen] {
                                     const std::lock_guard lock(seen.mutex);
                                     ++seen.writeFailures;
                                 },
                             .tokenHeld =
                                 [&seen](const Token& held) {
                                     const std::lock_guard lock(seen.mutex);
                                     seen.held.push_back(held.AccessToken);
                                 },
                         });
    struct Case {
        const char* name;
        std::optional<FakeAnswer> answer;  // none: the proxy's port is closed
        bool unwritableFile;
        FetchResult result;
        // No value means the observer must not be called; an empty string means it is called with
        // an empty token. The undecodable answer is the second kind: the outcome is Failed, yet
        // the empty record is held and announced.
        std::optional<std::string> held;  // the token the observer is told of
        std::string failure;              // how the outcome's failure text begins
    };
    FakeAnswer rejected;
    rejected.statusLine = "HTTP/1.1 400 Bad Request";
    FakeAnswer undecodable;
    undecodable.body = "not json";
    // The last row separates storing from fetching: the file cannot be replaced, but the outcome
    // is still Ok and the token is still held.
    const Case cases[] = {
        {"accepted", test::tokenAnswer("accepted", 3600), false, FetchResult::Ok, "accepted", ""},
        {"another status", rejected, false, FetchResult::Rejected, std::nullopt,
         "answered \"HTTP/1.1 400 Bad Request\": "},
        {"accepted but undecodable", undecodable, false, FetchResult::Failed, "",
         "Unmarshal json failed: "},
        {"no provider", std::nullopt, false, FetchResult::Failed, std::nullopt,
         "Post https://aip.baidubce.com/oauth/2.0/token: "},
        {"file not writable", test::tokenAnswer("unstored", 3600), true, FetchResult::Ok,
         "unstored", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeOAuth fake;
        useFake(fake);
        if (c.answer) {
            fake.enqueue(*c.answer);
        } else {
            setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(closedPort())).c_str(), 1);
        }
        // A directory that is not empty cannot be renamed over.
        if (c.unwritableFile) std::filesystem::create_directories("token.json/inside");
        {
            // The inner scope releases the lock before fetch() runs. The callbacks lock the same
            // mutex, which is not recursive, so holding it any longer would deadlock.
            const std::lock_guard lock(seen.mutex);
            seen.outcomes.clear();
            seen.writeFailures = 0;
            seen.held.clear();
        }
        fetch();
        // Removes either the file or the obstructing directory, so the next case starts with
        // neither.
        std::filesystem::remove_all("token.json");

        const std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.outcomes.size(), 1u);
        EXPECT_EQ(seen.outcomes[0].result, c.result);
        EXPECT_EQ(seen.outcomes[0].cause, FetchCause::Start);
        EXPECT_GT(seen.outcomes[0].duration.count(), 0);
        EXPECT_TRUE(seen.outcomes[0].failure.starts_with(c.failure)) << seen.outcomes[0].failure;
        // An empty expected text matches as the start of anything, so emptiness is compared
        // separately: the Ok cases must report no failure text at all.
        EXPECT_EQ(seen.outcomes[0].failure.empty(), c.failure.empty()) << seen.outcomes[0].failure;
        EXPECT_EQ(seen.writeFailures, c.unwritableFile ? 1 : 0);
        EXPECT_EQ(seen.held,
                  c.held ? std::vector<std::string>{*c.held} : std::vector<std::string>{});
    }
    EXPECT_EQ(renewalsInFlight(), 0u);
}

}  // namespace
}  // namespace murla

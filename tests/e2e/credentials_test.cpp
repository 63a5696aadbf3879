// Several credentials in one broker, and the report of a token the provider refused,
// against build/murla and the fake OAuth service: each credential with its own client
// id, token file and path; one credential's failure beside another's answers; a burst of
// reports costing one fetch; the interval, failures and bodies that are no report; and
// with neither setting, 404 on every path of a named credential or a report.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "notify_socket.h"
#include "plain_log.h"
#include "prom_text.h"
#include "service_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

// An expiry in 2999 keeps the token valid for the whole run, so tests that start with this file
// expect no fetch at the start. The same instant is 32472144000 in seconds since the Unix epoch,
// the number that reportOf and the expected bodies carry.
const std::string kHeldFile = tokenFileExpiringAt("2999-01-01T00:00:00Z", "held-token");
// Compared with the whole body, so the text must match byte for byte: this one ends without a line
// feed, while kNoToken and the other JSON answers end with one.
const std::string kNotFound = "404 page not found";
const std::string kNoToken =
    "{\"message\":\"No Available Token, please concat the Admin: murla-admin@example.org. "
    "Thanks!\"}\n";

// GET /api/token's body for a token.
std::string tokenBody(std::string_view token, std::int64_t expires) {
    // The token is put in as it stands, without JSON escaping, so it must hold no quote, backslash
    // or control character.
    return "{\"Token\":\"" + std::string(token) + "\",\"ExpiresTime\":" + std::to_string(expires) +
           "}\n";
}

// `headers` is pasted in front of Content-Type, so it must be empty or whole lines that each end
// in CR LF, as the guard line in the header test does. An empty body still sends Content-Length:
// 0, which lets the admin port's /renew be posted without one.
std::string post(std::string_view target, std::string_view body, std::string_view headers = {}) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: murla\r\n" + std::string(headers) +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + std::string(body);
}

// The expiry is the held token's, whichever token is named. The burst test reports "renewed-token"
// with it, though that token was fetched for 3600 s, and still expects it to be taken for the
// current one: the Token member decides, not the expiry.
std::string reportOf(std::string_view token) {
    return "{\"Token\":\"" + std::string(token) + "\",\"ExpiresTime\":32472144000}";
}

// The "Token" member of an answer's body, or "".
std::string tokenIn(const HttpAnswer& answer) {
    // The key is 10 characters long and must open the body. With {"Token":"ocr-token",... the
    // closing quote is found at 19, and 19 - 10 gives the 9 characters of the token. An error body
    // opens with another member and gives "", so a comparison with a token fails without a crash.
    const std::string key = "{\"Token\":\"";
    if (!answer.body.starts_with(key)) return {};
    return answer.body.substr(key.size(), answer.body.find('"', key.size()) - key.size());
}

// A fatal gtest assertion can stand only in a function that returns void, so a missing answer is
// recorded with EXPECT and an empty Scrape returned in place of reading an empty optional.
Scrape scrapeOf(const ServiceRun& run) {
    const auto answer = askGet(run.adminPort, "/metrics");
    EXPECT_TRUE(answer.has_value());
    return answer ? readScrape(answer->body) : Scrape{};
}

// Keeps the order of the log and drops the level and time. In the plain format a named credential
// shows as a suffix inside the message, so it is still there to be counted.
std::vector<std::string> messages(ServiceRun& run) {
    std::vector<std::string> out;
    for (const LogLine& line : parsePlainLog(readErr(run.child)))
        out.push_back(line.message);
    return out;
}

// Matches whole messages, not parts: "Start fetching token" does not count "Start fetching token
// (credential speech)". The tests tell the default credential's lines from a named one's by this.
// The cast to unsigned allows comparison with 1u.
std::size_t countOf(const std::vector<std::string>& lines, std::string_view message) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
}

// The named credentials ocr and speech; their ids are "<name>-id", their secrets
// "<name>-secret", speech's from a file.
Env namedCredentials() {
    // speech's secret is named by a relative path, so a test that uses these settings must also
    // put speech-secret.txt among the run's files, or replace the setting as
    // OneFailingProviderLeavesTheOtherServing does.
    return {{"MURLA_CREDENTIALS", "ocr,speech"},
            {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
            {"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", "ocr-secret"},
            {"MURLA_CREDENTIAL_SPEECH_CLIENT_ID", "speech-id"},
            {"MURLA_CREDENTIAL_SPEECH_CLIENT_SECRET_FILE", "speech-secret.txt"}};
}

// Works by order: the pairs are appended, and a later pair for the same variable replaces an
// earlier one. Empty counts as unset. Both must be emptied together, since one without the other
// is a setting that stops the start.
Env withoutDefault(Env env) {
    env.emplace_back("CLIENT_ID", "");
    env.emplace_back("CLIENT_SECRET", "");
    return env;
}

// Each line of `text` as a JSON object; a line that is none fails the test.
std::vector<boost::json::object> jsonLines(const std::string& text) {
    // Splitting at line feeds is itself part of the check: a reply body's line feed written raw
    // into a log line would cut the object in two, and neither half would parse. An empty line
    // fails as well.
    std::vector<boost::json::object> objects;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        boost::system::error_code error;
        // The overload with an error code does not throw, so a bad line is reported with its text
        // and the lines after it are still checked.
        const boost::json::value value = boost::json::parse(line, error);
        EXPECT_TRUE(!error && value.is_object()) << line;
        if (!error && value.is_object()) objects.push_back(value.as_object());
    }
    return objects;
}

std::string stringAt(const boost::json::object& object, std::string_view key) {
    const boost::json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string("<none>");
}

// Both logs as JSON: every line of either is one object with its time to the
// millisecond; a named credential's lines and its routes' carry its name, the default
// credential's none; a reply body's quotes and line feed stay inside the line.
TEST(JsonLogs, EveryLineAnObjectAndANamedCredentialAField) {
    // Answers are queued by client id because the start fetches of the three credentials run side
    // by side. A single queue would hand them out in whatever order the requests came in.
    FakeOAuth fake;
    fake.enqueueFor("service-id", tokenAnswer("default-token", 3600));
    FakeAnswer refused;
    refused.statusLine = "HTTP/1.1 401 Unauthorized";
    // The quotes and the final line feed are there on purpose: the service logs this body, and
    // both must be escaped for the log line to remain one JSON object.
    refused.body = "{\"error\":\"invalid_client\"}\n";
    fake.enqueueFor("ocr-id", refused);
    fake.enqueueFor("speech-id", tokenAnswer("speech-token", 3600));
    Env env = namedCredentials();
    env.insert(env.end(), {{"MURLA_LOG_FORMAT", "json"}, {"MURLA_ACCESS_LOG_FORMAT", "json"}});
    ServiceRun run =
        startService(fake, {.env = env, .files = {{"speech-secret.txt", "speech-secret\n"}}});
    ASSERT_FALSE(run.child.exitStatus) << run.child.err;
    // The ocr credential's start fetch was refused: it holds no token.
    std::vector<std::size_t> bodySizes;
    // The targets are in ascending order of path, so bodySizes[i] belongs to the i-th access line
    // once those lines are sorted by path further down. A target added out of order would break
    // that pairing.
    for (const char* target : {"/api/token", "/api/token/ocr", "/nowhere"}) {
        const auto answer = askGet(run.port, target);
        ASSERT_TRUE(answer.has_value()) << target;
        bodySizes.push_back(answer->body.size());
    }
    // An access line is written after its answer is sent: wait for all three before
    // the stop, so that a loaded machine cannot end the run between the two.
    for (const char* path : {"/api/token", "/api/token/ocr", "/nowhere"}) {
        // The closing quote and comma are part of the pattern. Without them "/api/token" would
        // also be found in the line of "/api/token/ocr", and the wait could end too early.
        EXPECT_TRUE(waitForOut(run.child, "\"path\":\"" + std::string(path) + "\",", kServiceLimit))
            << path << "\n"
            << run.child.out;
    }
    ::kill(run.child.pid, SIGTERM);
    // The logs are parsed after the process has ended, so no line can still be half written.
    ASSERT_TRUE(waitExit(run.child, kServiceLimit).has_value()) << run.child.err;

    // regex_match needs the whole string to fit: exactly three digits of a second and a final Z,
    // with no offset and no finer fraction.
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    std::vector<std::string> ocrMessages;
    bool refusalLogged = false;
    for (const boost::json::object& line : jsonLines(readErr(run.child))) {
        EXPECT_TRUE(std::regex_match(stringAt(line, "time"), time)) << line;
        EXPECT_NE(stringAt(line, "level"), "<none>") << line;
        const std::string message = stringAt(line, "msg");
        // In JSON the name has a field of its own, so the suffix of the plain format must not
        // appear in the message too.
        EXPECT_EQ(message.find(" (credential "), std::string::npos) << line;
        if (stringAt(line, "credential") == "ocr") ocrMessages.push_back(message);
        EXPECT_TRUE(!line.contains("credential") || stringAt(line, "credential") == "ocr" ||
                    stringAt(line, "credential") == "speech")
            << line;
        // This is the message after parsing, with real quotes and a real line feed. Equality shows
        // that the escaping in the log gives back the provider's body unchanged, and the level and
        // credential are then taken from that same line.
        if (message ==
            "The response of fetch Baidu access token not success: "
            "{\"error\":\"invalid_client\"}\n") {
            refusalLogged =
                stringAt(line, "level") == "error" && stringAt(line, "credential") == "ocr";
        }
    }
    EXPECT_TRUE(refusalLogged) << run.child.err;
    EXPECT_EQ(countOf(ocrMessages, "Start fetching token"), 1u) << run.child.err;
    EXPECT_EQ(countOf(ocrMessages, "Loading token from local file"), 1u) << run.child.err;

    // Each line follows its answer from its own io thread: by path, not by time.
    std::vector<boost::json::object> access = jsonLines(readOut(run.child));
    std::sort(access.begin(), access.end(), [](const auto& a, const auto& b) {
        return stringAt(a, "path") < stringAt(b, "path");
    });
    // Fatal, because the loop below uses the index of a line for rows and bodySizes as well; a
    // fourth line would read past the end of both.
    ASSERT_EQ(access.size(), 3u) << run.child.out;
    struct Row {
        std::string path;
        std::int64_t status;
        std::string credential;
    };
    // /api/token/ocr is a route of the ocr credential even while that holds no token, so its 404
    // carries the name. /nowhere matches no route, and its 404 carries none.
    const Row rows[] = {
        {"/api/token", 200, "<none>"}, {"/api/token/ocr", 404, "ocr"}, {"/nowhere", 404, "<none>"}};
    for (std::size_t i = 0; i < access.size(); ++i) {
        const boost::json::object& line = access[i];
        SCOPED_TRACE(rows[i].path);
        EXPECT_TRUE(std::regex_match(stringAt(line, "time"), time)) << line;
        EXPECT_EQ(stringAt(line, "path"), rows[i].path);
        EXPECT_EQ(stringAt(line, "method"), "GET");
        EXPECT_EQ(stringAt(line, "client"), "127.0.0.1");
        EXPECT_EQ(stringAt(line, "credential"), rows[i].credential);
        ASSERT_TRUE(line.contains("status") && line.at("status").is_int64()) << line;
        EXPECT_EQ(line.at("status").as_int64(), rows[i].status);
        // Boost.JSON reads a number without fraction or exponent as an integer, so this also
        // demands that a latency of zero be written as a fraction such as 0.0.
        ASSERT_TRUE(line.contains("latency") && line.at("latency").is_double()) << line;
        EXPECT_GE(line.at("latency").as_double(), 0.0);
        ASSERT_TRUE(line.contains("bytes") && line.at("bytes").is_int64()) << line;
        // bytes is the size of the body alone, without the status line and headers, so it must
        // equal what the client received as body.
        EXPECT_EQ(line.at("bytes").as_int64(), static_cast<std::int64_t>(bodySizes[i]));
    }
}

// Follows each credential all the way: from its settings to the form sent to the provider, then to
// its path, its token file, its log lines, its readiness and its metrics. The default credential,
// service-id, is not in namedCredentials; startService supplies it.
TEST(NamedCredentials, EachFetchedWithItsOwnIdStoredInItsOwnFileServedAtItsPath) {
    FakeOAuth fake;
    fake.enqueueFor("service-id", tokenAnswer("default-token", 3600));
    fake.enqueueFor("ocr-id", tokenAnswer("ocr-token", 3600));
    fake.enqueueFor("speech-id", tokenAnswer("speech-token", 3600));
    ServiceRun run = startService(
        fake, {.env = namedCredentials(), .files = {{"speech-secret.txt", "speech-secret\n"}}});
    ASSERT_FALSE(run.child.exitStatus) << run.child.err;

    // Each credential's one request, side by side, with its own client id and secret.
    std::vector<std::string> forms;
    for (const FakeRequest& request : fake.requests())
        forms.push_back(request.body);
    // The requests come in any order, so both sides are compared sorted. Three forms and no more
    // also show that each credential was fetched once.
    std::sort(forms.begin(), forms.end());
    EXPECT_EQ(forms, (std::vector<std::string>{
                         "client_id=ocr-id&client_secret=ocr-secret&grant_type=client_credentials",
                         "client_id=service-id&client_secret=service-secret&grant_type=client_"
                         "credentials",
                         "client_id=speech-id&client_secret=speech-secret&grant_type=client_"
                         "credentials"}));

    // A row with a token checks the answer and the token file; a 301 row checks the Location; any
    // other row checks the body.
    struct Row {
        const char* target;
        int status;
        std::string token;  // "" : the body is `body`
        std::string body;
        std::string file;  // where the token is kept
    };
    // A query does not change the route, names are compared with their case, and a trailing slash
    // redirects to the path without it. nlp is a well-formed name that is not configured.
    const Row rows[] = {
        {"/api/token", 200, "default-token", "", "token.json"},
        {"/api/token/ocr", 200, "ocr-token", "", "token-ocr.json"},
        {"/api/token/speech?x=1", 200, "speech-token", "", "token-speech.json"},
        {"/api/token/nlp", 404, "", kNotFound, ""},
        {"/api/token/OCR", 404, "", kNotFound, ""},
        {"/api/token/ocr/", 301, "", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        const auto answer = askGet(run.port, row.target);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, row.status);
        if (!row.token.empty()) {
            EXPECT_EQ(tokenIn(*answer), row.token) << answer->body;
            const auto file = readFile(run.dir.path + "/" + row.file);
            ASSERT_TRUE(file.has_value());
            EXPECT_NE(file->find("\"access_token\":\"" + row.token + "\""), std::string::npos)
                << *file;
        } else if (row.status == 301) {
            EXPECT_EQ(headerOf(*answer, "Location"), "/api/token/ocr");
        } else {
            EXPECT_EQ(answer->body, row.body);
        }
    }

    // The default credential's lines without a suffix, the same with one for a named
    // one, and one ready line.
    const std::vector<std::string> lines = messages(run);
    // Each count must be exactly one. The plain message is not counted for a named credential, so
    // a line with a missing suffix would raise the default's count to 2 or more and fail.
    for (const std::string_view message :
         {"Loading token from local file", "Loading token from local file (credential ocr)",
          "Start fetching token", "Start fetching token (credential speech)",
          "Write updated token to file", "Write updated token to file (credential ocr)",
          "Murla is ready to go!"}) {
        EXPECT_EQ(countOf(lines, message), 1u) << message;
    }

    EXPECT_EQ(askGet(run.adminPort, "/readyz").value().body, "ok\n");
    EXPECT_EQ(askGet(run.adminPort, "/readyz/speech").value().status, 200);
    EXPECT_EQ(askGet(run.adminPort, "/readyz/default").value().status, 200);
    const Scrape scrape = scrapeOf(run);
    for (const char* credential : {"default", "ocr", "speech"}) {
        EXPECT_EQ(scrape.value("murla_token_renewals_total{credential=\"" +
                               std::string(credential) + "\",result=\"ok\"}"),
                  1)
            << credential;
    }
    // The request was made with ?x=1, but the route label holds the path alone; otherwise each
    // different query would open a series of its own.
    EXPECT_EQ(scrape.value("murla_http_requests_total{route=\"/api/token/speech\",status=\"200\"}"),
              1);
    // The two are nlp and OCR. The redirected /api/token/ocr/ was a 301 and does not count here.
    EXPECT_EQ(scrape.value("murla_http_requests_total{route=\"unmatched\",status=\"404\"}"), 2);
}

// While one credential's renewal hangs on its provider, the other answers; when it
// fails, its old token is still served, and readiness names it alone.
TEST(NamedCredentials, OneFailingProviderLeavesTheOtherServing) {
    FakeOAuth fake;
    FakeAnswer held = providerFailure();
    // The queued answer and this test share the flag through the pointer, so setting it after
    // enqueueFor still reaches the answer being held back.
    held.release = std::make_shared<std::atomic<bool>>(false);
    fake.enqueueFor("ocr-id", held);
    fake.enqueueFor("speech-id", tokenAnswer("speech-token", 3600));
    Env env = withoutDefault(namedCredentials());
    env.emplace_back("MURLA_RENEW_ENDPOINT", "1");
    // speech's secret moves from the file to the variable. The file setting must be emptied as
    // well, because two sources for one secret stop the start.
    env.emplace_back("MURLA_CREDENTIAL_SPEECH_CLIENT_SECRET", "speech-secret");
    env.emplace_back("MURLA_CREDENTIAL_SPEECH_CLIENT_SECRET_FILE", "");
    ServiceRun run = startService(
        fake,
        {.env = env,
         .files = {{"token-ocr.json", tokenFileExpiringAt("2999-01-01T00:00:00Z", "ocr-token")}}});
    ASSERT_FALSE(run.child.exitStatus) << run.child.err;
    // This also fixes the base for the wait below: the one request so far is speech's, so the
    // second can only be ocr's renewal, and ocr's held answer is still in the queue.
    ASSERT_EQ(fake.requests().size(), 1u) << "ocr's token was loaded, speech's fetched";

    // The report is sent on a connection of its own and its answer left unread for now, since that
    // answer cannot come until the provider is released. Waiting for it here would block the test
    // before it could ask for speech.
    Connection reporting = connectLoopback(run.port);
    const std::string report = post("/api/token/ocr/renew", reportOf("ocr-token"));
    // With MSG_NOSIGNAL, a connection the service has closed makes send fail and the assertion
    // report it; a SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(reporting.fd, report.data(), report.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(report.size()));
    // Once the second request has reached the fake provider, the renewal is known to be under way.
    // Asking for speech sooner could pass without any overlap.
    while (fake.requests().size() < 2)
        std::this_thread::sleep_for(5ms);
    // ocr's renewal waits on its provider: speech answers meanwhile.
    EXPECT_EQ(tokenIn(askGet(run.port, "/api/token/speech").value()), "speech-token");
    held.release->store(true);

    const auto failed = readAnswer(reporting);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, 502);
    EXPECT_TRUE(failed->body.starts_with("{\"message\":\"The token could not be renewed: "))
        << failed->body;
    // The client is told the provider's reason, but the client secret that went out with the
    // request must not come back in it.
    EXPECT_NE(failed->body.find("scripted failure"), std::string::npos) << failed->body;
    EXPECT_EQ(failed->body.find("ocr-secret"), std::string::npos);
    EXPECT_EQ(tokenIn(askGet(run.port, "/api/token/ocr").value()), "ocr-token");
    // No default credential: its path is no route.
    EXPECT_EQ(askGet(run.port, "/api/token").value().body, kNotFound);
    // Readiness depends on holding a valid token, not on the last renewal: the failed one leaves
    // the old token until 2999, so the answer stays 200.
    EXPECT_EQ(askGet(run.adminPort, "/readyz").value().status, 200) << "ocr's token is valid";
}

// Here ocr has neither a stored token nor a successful fetch. The process still starts and logs
// its ready line; the general /readyz turns 503 and lists ocr alone, while /readyz/<name> answers
// for each credential separately.
TEST(NamedCredentials, AStartFetchThatFailsNamesItsCredentialInReadiness) {
    FakeOAuth fake;
    fake.enqueueFor("ocr-id", providerFailure());
    fake.enqueueFor("speech-id", tokenAnswer("speech-token", 3600));
    ServiceRun run = startService(fake, {.env = withoutDefault(namedCredentials()),
                                         .files = {{"speech-secret.txt", "speech-secret"}}});
    ASSERT_FALSE(run.child.exitStatus) << run.child.err;
    const auto ready = askGet(run.adminPort, "/readyz").value();
    EXPECT_EQ(ready.status, 503);
    EXPECT_TRUE(ready.body.starts_with("ocr: no token held; last renewal failed: ")) << ready.body;
    EXPECT_EQ(ready.body.find("speech"), std::string::npos) << ready.body;
    EXPECT_EQ(askGet(run.adminPort, "/readyz/speech").value().status, 200);
    EXPECT_EQ(askGet(run.adminPort, "/readyz/ocr").value().status, 503);
    EXPECT_EQ(askGet(run.port, "/api/token/ocr").value().body, kNoToken);
    EXPECT_EQ(tokenIn(askGet(run.port, "/api/token/speech").value()), "speech-token");
    const std::vector<std::string> lines = messages(run);
    EXPECT_EQ(countOf(lines, "Murla is ready to go!"), 1u);
    // The suffix comes after the provider's body, at the very end of the message.
    EXPECT_EQ(countOf(lines,
                      "The response of fetch Baidu access token not success: scripted "
                      "failure (credential ocr)"),
              1u);
}

// The status line names each credential's token, and follows a renewal of any of them.
TEST(NamedCredentials, TheStatusLineNamesEachCredential) {
    FakeOAuth fake;
    // speech has no token file and its fetch fails, so it has no token in any status. ocr's answer
    // stays queued until the report below, because its token comes from a file.
    fake.enqueueFor("speech-id", providerFailure());
    fake.enqueueFor("ocr-id", tokenAnswer("renewed-ocr-token", 3600));
    const TempDir notifyDir = makeTempDir();
    const NotifySocket notify(notifyDir.path + "/notify");
    Env env = namedCredentials();
    env.emplace_back("NOTIFY_SOCKET", notify.path);
    env.emplace_back("MURLA_RENEW_ENDPOINT", "1");
    ServiceRun run = startService(
        fake,
        {.tokenFile = kHeldFile,
         .env = env,
         .files = {{"speech-secret.txt", "speech-secret"},
                   {"token-ocr.json", tokenFileExpiringAt("2999-01-01T00:00:00Z", "ocr-token")}}});
    ASSERT_FALSE(run.child.exitStatus) << run.child.err;
    const std::string held = "token expires 2999-01-01T00:00:00Z";
    // The statuses are read in the order they were sent: first the one from before the start
    // fetches are done, then the summary with every credential, default first.
    EXPECT_EQ(notify.next(), "STATUS=fetching a token");
    EXPECT_EQ(notify.next(),
              "STATUS=default: " + held + "; ocr: " + held + "; speech: no token held");
    ASSERT_EQ(ask(run.port, post("/api/token/ocr/renew", reportOf("ocr-token"))).value().status,
              200);
    std::optional<std::string> status;
    // A status sent before the renewal may still be waiting in the socket, so those with ocr's old
    // expiry are skipped. The assertion inside ends the test when no further status comes, which
    // keeps the loop from running on.
    do {
        status = notify.next();
        ASSERT_TRUE(status.has_value());
    } while (status->find("ocr: " + held) != std::string::npos);
    // The renewed token lasts 3600 s, so its year begins with 20, whereas the old one's is 2999.
    // The leading "; " allows for text in front of the list, hence find and not a comparison from
    // the start.
    EXPECT_NE(status->find("; default: " + held + "; ocr: token expires 20"), std::string::npos)
        << *status;
    EXPECT_TRUE(status->ends_with("; speech: no token held")) << *status;
}

// The settings that stop the start, each with MURLA_CONFIG_EXIT_STATUS's status and a
// fatal line naming what is wrong.
TEST(NamedCredentials, UnreadableSettingsStopTheStart) {
    // `fatal` is compared as a prefix, so a case needs to give only as much of the message as
    // identifies the setting.
    struct Case {
        const char* name;
        Env env;
        std::string fatal;  // the fatal line's start
    };
    const Env ocrOnly = {{"MURLA_CREDENTIALS", "ocr"},
                         {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
                         {"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", "ocr-secret"}};
    // The second MURLA_CREDENTIALS replaces the one in ocrOnly. ocr's id and secret stay valid, so
    // the list itself is the one thing wrong.
    const auto listing = [&ocrOnly](std::string list) {
        Env env = ocrOnly;
        env.emplace_back("MURLA_CREDENTIALS", std::move(list));
        return env;
    };
    // Appended pairs win over those of ocrOnly, so a case can unset ocr's secret with an empty
    // value or add a second source next to it.
    const auto with = [&ocrOnly](Env more) {
        Env env = ocrOnly;
        env.insert(env.end(), more.begin(), more.end());
        return env;
    };
    // Ends with the opening quote of the offending list, which is different in each case.
    const std::string notAList = "MURLA_CREDENTIALS \"";
    const TempDir credentials = makeTempDir();  // as systemd makes it, without the named one
    // Each case breaks one rule. The over-long name is one 'a' and 32 times 'b', 33 characters.
    // "default" is refused because it already labels the default credential in metrics and
    // readiness. Two secret sources are refused for both being set, before the missing file
    // matters. The last two cases leave out named credentials, so they test the renewal settings
    // by themselves.
    const Case cases[] = {
        {"upper case", listing("OCR"), notAList},
        {"an empty name", listing("ocr,,speech"), notAList},
        {"a trailing comma", listing("ocr,"), notAList},
        {"a blank", listing("ocr, speech"), notAList},
        {"a leading digit", listing("1ocr"), notAList},
        {"33 characters", listing("a" + std::string(32, 'b')), notAList},
        {"the default credential's label", listing("default"), notAList},
        {"a name given twice", listing("ocr,ocr"), "MURLA_CREDENTIALS names ocr more than once"},
        {"a named credential without its secret",
         with({{"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", ""}}),
         "Please set environment variable MURLA_CREDENTIAL_OCR_CLIENT_ID and "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET: no client secret: "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET, "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET_FILE and the credential client_secret_ocr are all "
         "unset (no CREDENTIALS_DIRECTORY: the service manager passes no credential "
         "client_secret_ocr)"},
        {"a named credential whose secret the service manager did not find",
         with({{"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", ""},
               {"CREDENTIALS_DIRECTORY", credentials.path}}),
         "Please set environment variable MURLA_CREDENTIAL_OCR_CLIENT_ID and "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET: no client secret: "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET, "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET_FILE and the credential client_secret_ocr are all "
         "unset (credential " +
             credentials.path + "/client_secret_ocr: no such file or directory)"},
        {"two secret sources", with({{"MURLA_CREDENTIAL_OCR_CLIENT_SECRET_FILE", "/nonexistent"}}),
         "Please set environment variable MURLA_CREDENTIAL_OCR_CLIENT_ID and "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET: MURLA_CREDENTIAL_OCR_CLIENT_SECRET and "
         "MURLA_CREDENTIAL_OCR_CLIENT_SECRET_FILE are both given; set only one"},
        {"a default credential set only in part", with({{"CLIENT_SECRET", ""}}),
         "Please set environment variable CLIENT_ID and CLIENT_SECRET"},
        {"MURLA_RENEW_ENDPOINT neither 1 nor 0",
         {{"MURLA_RENEW_ENDPOINT", "yes"}},
         "MURLA_RENEW_ENDPOINT is neither 1 nor 0: \"yes\""},
        {"MURLA_RENEW_MIN_INTERVAL not whole seconds",
         {{"MURLA_RENEW_MIN_INTERVAL", "1.5"}},
         "MURLA_RENEW_MIN_INTERVAL is not a whole number of seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case, so that the check for no requests at the end speaks for
        // that case alone.
        FakeOAuth fake;
        Env env = c.env;
        env.emplace_back("MURLA_CONFIG_EXIT_STATUS", "78");
        ServiceRun run = startService(fake, {.env = env, .admin = false});
        // A run that has not ended within the limit gives an empty optional, which is unequal to
        // 78, so a service that starts in spite of the setting fails here too.
        ASSERT_EQ(waitExit(run.child, kServiceLimit), 78) << run.child.err;
        const std::vector<LogLine> lines = parsePlainLog(run.child.err);
        ASSERT_FALSE(lines.empty());
        // The fatal line must be the last one: nothing is logged after the reason for the stop.
        EXPECT_EQ(lines.back().level, "fatal");
        EXPECT_TRUE(lines.back().message.starts_with(c.fatal)) << lines.back().message;
        EXPECT_TRUE(fake.requests().empty());
    }
}

// gtest builds a new fixture for each test, so queued answers and counted requests do not carry
// over. The provider is a member and the ServiceRun a local of the test body, so the provider
// outlives the service that calls it.
class RenewEndpoint : public ::testing::Test {
  protected:
    // The default credential holding "held-token", the renew endpoint on.
    ServiceRun start(Env env = {}) {
        // Appended last, so the endpoint is on whatever the caller passes; callers add the
        // interval or the header guard.
        env.emplace_back("MURLA_RENEW_ENDPOINT", "1");
        return startService(fake, {.tokenFile = kHeldFile, .env = env});
    }

    FakeOAuth fake;
};

// 50 reports of the held token at once cost one fetch, and each gets the renewed token;
// a report of the old token after it costs none; one of the new token within the
// interval is refused with the time to wait.
TEST_F(RenewEndpoint, BurstOfReportsRenewsOnceThenTheIntervalHolds) {
    FakeAnswer renewed = tokenAnswer("renewed-token", 3600);
    // The fetch is held open so that reports pile up behind it. With an immediate answer the
    // renewal could be over before the second report was sent.
    renewed.release = std::make_shared<std::atomic<bool>>(false);
    fake.enqueue(renewed);
    ServiceRun run = start({{"MURLA_RENEW_MIN_INTERVAL", "600"}});
    ASSERT_FALSE(run.child.exitStatus) << run.child.err;

    constexpr int kReports = 50;
    std::vector<Connection> reporting;
    const std::string report = post("/api/token/renew", reportOf("held-token"));
    for (int i = 0; i < kReports; ++i) {
        reporting.push_back(connectLoopback(run.port));
        ASSERT_EQ(::send(reporting.back().fd, report.data(), report.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(report.size()));
    }
    while (fake.requests().empty())
        std::this_thread::sleep_for(5ms);
    renewed.release->store(true);
    // A report the service reads after the release finds the token already replaced. It too gets
    // the renewed token, so all 50 answers look the same whichever way they went.
    for (Connection& connection : reporting) {
        const auto answer = readAnswer(connection);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(tokenIn(*answer), "renewed-token") << answer->body;
    }
    EXPECT_EQ(fake.requests().size(), 1u);

    // The old token is no longer the one held, so the report is answered from memory with 200. The
    // interval limits fetches, not answers, which is why this is no 429.
    const auto old = ask(run.port, report).value();
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(tokenIn(old), "renewed-token");
    const auto limited = ask(run.port, post("/api/token/renew", reportOf("renewed-token"))).value();
    EXPECT_EQ(limited.status, 429);
    const int retryAfter = std::stoi(headerOf(limited, "Retry-After"));
    // The wait counts down from the 600 s interval. The lower bound leaves 100 s for a slow
    // machine between the renewal and this request.
    EXPECT_GE(retryAfter, 500);
    EXPECT_LE(retryAfter, 600);
    EXPECT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(tokenIn(askGet(run.port, "/api/token").value()), "renewed-token");
    const auto file = readFile(run.dir.path + "/token.json");
    EXPECT_NE(file.value_or("").find("renewed-token"), std::string::npos);

    const std::vector<std::string> lines = messages(run);
    EXPECT_EQ(countOf(lines, "A client reports the token as refused; renewing it"), 1u);
    // Checked on every message, since the reported token is still a credential and must not end up
    // in the log.
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("held-token"), std::string::npos) << line;
    }
    const Scrape scrape = scrapeOf(run);
    const auto outcome = [&scrape](const char* name) {
        return scrape.valueOr0(
            "murla_token_refusal_reports_total{credential=\"default\",outcome=\"" +
            std::string(name) + "\"}");
    };
    // The split between the two outcomes depends on timing, so their sum is checked: the 50
    // reports of the burst and the one late report of the old token make 51. At least one must
    // have caused the renewal.
    EXPECT_EQ(outcome("renewed") + outcome("already_renewed"), kReports + 1);
    EXPECT_GE(outcome("renewed"), 1);
    EXPECT_EQ(outcome("rate_limited"), 1);
    // Without named credentials this series carries no credential label, unlike the same series in
    // the test with ocr and speech; the series of reports carries credential="default" even so.
    EXPECT_EQ(scrape.value("murla_token_renewals_total{result=\"ok\"}"), 1);
}

// Both answers are queued before the start and used in order: the first report gets the failure,
// the second the new token. The interval of 0 is what lets the second through.
TEST_F(RenewEndpoint, AFailedRenewalKeepsTheOldTokenServed) {
    fake.enqueue(providerFailure());
    fake.enqueue(tokenAnswer("renewed-token", 3600));
    ServiceRun run = start({{"MURLA_RENEW_MIN_INTERVAL", "0"}});
    const auto failed = ask(run.port, post("/api/token/renew", reportOf("held-token"))).value();
    EXPECT_EQ(failed.status, 502);
    // The reason holds the provider's status line and body. The quotes round the status line must
    // be escaped, or the answer would not be valid JSON.
    EXPECT_EQ(failed.body,
              "{\"message\":\"The token could not be renewed: answered \\\"HTTP/1.1 500 Internal "
              "Server Error\\\": scripted failure\"}\n");
    EXPECT_EQ(tokenIn(askGet(run.port, "/api/token").value()), "held-token");
    // With no interval the next report renews at once.
    const auto renewed = ask(run.port, post("/api/token/renew", reportOf("held-token"))).value();
    EXPECT_EQ(tokenIn(renewed), "renewed-token");
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(scrapeOf(run).value(
                  "murla_token_refusal_reports_total{credential=\"default\",outcome=\"failed\"}"),
              1);
}

// A failed renewal on a report counts for the interval too (it spares the provider),
// and the 429 says that one was tried, not that one was had.
TEST_F(RenewEndpoint, AFailedRenewalHoldsTheIntervalAndSaysSo) {
    fake.enqueue(providerFailure());
    ServiceRun run = start({{"MURLA_RENEW_MIN_INTERVAL", "600"}});
    EXPECT_EQ(ask(run.port, post("/api/token/renew", reportOf("held-token")))->status, 502);
    // The failed renewal left held-token in place, so this is again a report of the current token.
    // It would need a fetch, and the interval forbids one.
    const auto limited = ask(run.port, post("/api/token/renew", reportOf("held-token"))).value();
    EXPECT_EQ(limited.status, 429);
    EXPECT_TRUE(limited.body.starts_with("{\"message\":\"A renewal on a report was tried "))
        << limited.body;
    EXPECT_NE(limited.body.find(" s ago; retry after "), std::string::npos) << limited.body;
    // "renewal" in the message does not contain "renewed", so this catches wording that claims a
    // success.
    EXPECT_EQ(limited.body.find("renewed"), std::string::npos) << limited.body;
    EXPECT_EQ(fake.requests().size(), 1u);
}

// What is not a report is refused before anything is fetched; the header guard comes
// first, as on GET /api/token.
TEST_F(RenewEndpoint, BodiesThatAreNoReportAndTheHeaderGuard) {
    ServiceRun run = start({{"MURLA_REQUIRE_HEADER", "X-Murla: yes"}});
    // The setting gives the header without a line end; in a request it needs CR LF, because post()
    // pastes it in as it stands.
    const std::string guard = "X-Murla: yes\r\n";
    const std::string notAReport =
        "{\"message\":\"The body must be a JSON object whose member Token is the token the "
        "provider refused\"}\n";
    struct Case {
        const char* name;
        std::string body;
        std::string headers;
        int status;
        std::string answer;  // "" : not checked
    };
    // The over-long body is 10 + 8200 + 2 = 8212 bytes, above the limit of 8192, and valid JSON,
    // so its length alone is at fault. The last row is a proper report of a token that is not
    // held: it gets the held one, with no fetch.
    const Case cases[] = {
        {"not JSON", "Token=held-token", guard, 400, notAReport},
        {"empty", "", guard, 400, notAReport},
        {"an array", "[\"held-token\"]", guard, 400, notAReport},
        {"no Token", "{\"ExpiresTime\":1}", guard, 400, notAReport},
        {"the key in another case", "{\"token\":\"held-token\"}", guard, 400, notAReport},
        {"a number", "{\"Token\":17}", guard, 400, notAReport},
        {"null", "{\"Token\":null}", guard, 400, notAReport},
        {"cut short", "{\"Token\":\"held-token\"", guard, 400, notAReport},
        {"over 8 KiB", "{\"Token\":\"" + std::string(8200, 'x') + "\"}", guard, 400,
         "{\"message\":\"The body is longer than 8192 bytes\"}\n"},
        {"no guard header", reportOf("held-token"), "", 403, ""},
        {"another token: answered at once", reportOf("other"), guard, 200,
         tokenBody("held-token", 32472144000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = ask(run.port, post("/api/token/renew", c.body, c.headers));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        if (!c.answer.empty()) {
            EXPECT_EQ(answer->body, c.answer);
        }
    }
    EXPECT_TRUE(fake.requests().empty());
    // The nine rows with status 400. Neither the request stopped by the header guard nor the
    // proper report counts as a bad request.
    EXPECT_EQ(
        scrapeOf(run).value(
            "murla_token_refusal_reports_total{credential=\"default\",outcome=\"bad_request\"}"),
        9);
}

// The operator's renewal: whatever the interval, its expiry and never the token. (That
// asks while one runs share it is shown in tests/reliability/concurrency_test.cpp.)
TEST_F(RenewEndpoint, TheAdminPortForcesARenewal) {
    // The first forced renewal takes the token, the second the failure. The second follows at once
    // and gets 502, not 429: it reached the provider.
    fake.enqueue(tokenAnswer("forced-token", 3600));
    fake.enqueue(providerFailure());
    ServiceRun run = start();
    const auto forced = ask(run.adminPort, post("/renew", "")).value();
    EXPECT_EQ(forced.status, 200);
    const auto current = askGet(run.port, "/api/token").value();
    EXPECT_EQ(tokenIn(current), "forced-token");
    // The last colon stands before the expiry, and the body ends in } and a line feed. The number
    // is therefore size - (colon + 1) - 2 characters long: with a ten-digit expiry the body has 50
    // characters, the colon is at 37, and 50 - 37 - 3 = 10.
    const std::size_t colon = current.body.rfind(':');
    EXPECT_EQ(forced.body, "{\"ExpiresTime\":" +
                               current.body.substr(colon + 1, current.body.size() - colon - 3) +
                               "}\n");

    const auto failed = ask(run.adminPort, post("/renew", "")).value();
    EXPECT_EQ(failed.status, 502);
    EXPECT_NE(failed.body.find("scripted failure"), std::string::npos) << failed.body;
    // ocr is not configured in this run, so its path does not exist. The count of 2 requests below
    // shows that asking for it cost no fetch.
    EXPECT_EQ(ask(run.adminPort, post("/renew/ocr", "")).value().status, 404);
    EXPECT_EQ(tokenIn(askGet(run.port, "/api/token").value()), "forced-token");
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_EQ(countOf(messages(run), "Renewing the token as the admin port asks"), 2u);
}

// Neither setting: the paths of named credentials and reports are unknown paths (404),
// nothing is fetched, no token file of a name, no series of a credential.
TEST(NeitherSetting, EveryNewPathAnswersAsBefore) {
    FakeOAuth fake;
    ServiceRun run = startService(fake, {.tokenFile = kHeldFile});
    // Requests are kept as whole texts, so GET and POST cases share one table and the text itself
    // serves as the trace of a failing case.
    struct Case {
        int port;  // 0: the service's, 1: the admin port
        std::string request;
        int status;
        std::string body;
    };
    // The last row is the counterpart to the others: the plain path still answers 200 with the
    // held token, so the 404s are not those of a service that fails everything.
    const Case cases[] = {
        {0, post("/api/token/renew", reportOf("held-token")), 404, kNotFound},
        {0, post("/api/token/ocr/renew", reportOf("held-token")), 404, kNotFound},
        {0, "GET /api/token/ocr HTTP/1.1\r\nHost: murla\r\n\r\n", 404, kNotFound},
        {0, "GET /api/token/default HTTP/1.1\r\nHost: murla\r\n\r\n", 404, kNotFound},
        {1, post("/renew", ""), 404, kNotFound},
        {1, post("/renew/ocr", ""), 404, kNotFound},
        {1, "GET /readyz/default HTTP/1.1\r\nHost: murla\r\n\r\n", 404, kNotFound},
        {0, "GET /api/token HTTP/1.1\r\nHost: murla\r\n\r\n", 200,
         tokenBody("held-token", 32472144000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto answer = ask(c.port == 0 ? run.port : run.adminPort, c.request);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->body, c.body);
    }
    EXPECT_TRUE(fake.requests().empty());
    const Scrape scrape = scrapeOf(run);
    // The whole set of families must be equal, so a new one fails here even without samples. The
    // loop then looks for the credential label in the series of the known families.
    EXPECT_EQ(scrape.types, kMetricFamilies);
    for (const auto& [series, value] : scrape.samples) {
        EXPECT_EQ(series.find("credential="), std::string::npos) << series;
    }
    for (const std::string& line : messages(run)) {
        EXPECT_EQ(line.find("(credential"), std::string::npos) << line;
    }
    EXPECT_FALSE(readFile(run.dir.path + "/token-ocr.json").has_value());
}

}  // namespace
}  // namespace murla::test

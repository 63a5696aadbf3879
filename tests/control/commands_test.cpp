// murlactl status, token and renew against build/murla and the fake OAuth service, at
// the places the same environment file names; and what they say when nobody serves.

#include <string>
#include <vector>

#include "fake_oauth.h"
#include "murlactl_run.h"
#include "service_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// An expiry this far off lets the service start with a token in hand and no need to fetch one, so
// that the requests the fake counts are those a test causes.
const std::string kValidFile = tokenFileExpiringAt("2999-01-01T00:00:00Z");

// The environment file of a service started by startService, with `extra` lines.
std::string environmentFileOf(const ServiceRun& run, const std::vector<std::string>& extra) {
    // Only murlactl reads this file; the service is already running by now. A setting given to
    // startService in `.env` must therefore be repeated in `extra`, or murlactl would not know of
    // it.
    std::string text =
        "CLIENT_ID=service-id\nCLIENT_SECRET=service-secret\nPORT=" + std::to_string(run.port) +
        "\nCREDENTIALS_DIRECTORY=\n";
    // Port 0 stands for a service without an admin listener. The line is then left out, and
    // commands that need that listener have no address to ask.
    if (run.adminPort != 0)
        text += "MURLA_ADMIN_ADDRESS=127.0.0.1:" + std::to_string(run.adminPort) + "\n";
    for (const std::string& line : extra)
        text += line + "\n";
    // The path is the same for every call with one `run`, so a second call replaces the first
    // file, and both returned paths lead to the newer text.
    const std::string path = run.dir.path + "/murla.env";
    writeFile(path, text);
    return path;
}

// One search covers every credential, because the named one in these tests is given the same
// secret as the default.
void expectNoClientSecret(const MurlactlRun& run) {
    EXPECT_EQ(run.out.find("service-secret"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("service-secret"), std::string::npos) << run.err;
}

// The steps build on one another: the held token is read first, then renewed, then read again, and
// the failing renewal comes last. The file can be given after the command or through -f.
TEST(MurlactlCommands, StatusTokenAndRenewOfARunningService) {
    FakeOAuth fake;
    ServiceRun run =
        startService(fake, {.tokenFile = kValidFile, .env = {{"MURLA_RENEW_ENDPOINT", "1"}}});
    const std::string file = environmentFileOf(run, {"MURLA_RENEW_ENDPOINT=1"});

    const MurlactlRun status = runMurlactl({"status", file});
    EXPECT_EQ(status.status, 0) << status.err;
    // rfind with position 0 matches at the very start or not at all. Only the start is compared,
    // since the time left, which follows "(in ", changes with the clock.
    EXPECT_EQ(status.out.rfind("default: ready; token expires 2999-01-01T00:00:00Z (in ", 0), 0u)
        << status.out;

    const MurlactlRun token = runMurlactl({"-f", file, "token"});
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(token.out.rfind("{\"Token\":\"held-token\",", 0), 0u) << token.out;

    // Queued just before the command that uses it up, so the new token can only come from this
    // renewal.
    fake.enqueue(tokenAnswer("renewed-by-murlactl", 7200));
    const MurlactlRun renew = runMurlactl({"-f", file, "renew"});
    EXPECT_EQ(renew.status, 0) << renew.err;
    EXPECT_EQ(renew.out.rfind("default: renewed {\"ExpiresTime\":", 0), 0u) << renew.out;
    // One request in all: the start, the status and the first token were served without asking the
    // provider.
    EXPECT_EQ(fake.requests().size(), 1u);
    // Proves that the service now hands out the renewed token, and that naming "default" gives the
    // credential which the bare command gave above.
    const MurlactlRun renewed = runMurlactl({"-f", file, "token", "default"});
    EXPECT_EQ(renewed.out.rfind("{\"Token\":\"renewed-by-murlactl\",", 0), 0u) << renewed.out;

    fake.enqueue(providerFailure());
    // The provider's failure reaches murlactl as the service's 502 and ends in status 4, with the
    // admin listener's address in the message because /renew is asked there.
    const MurlactlRun failed = runMurlactl({"-f", file, "renew"});
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(failed.err.rfind("murlactl: the service at 127.0.0.1:" +
                                   std::to_string(run.adminPort) + " refused /renew: 502 ",
                               0),
              0u)
        << failed.err;
    for (const MurlactlRun* each : {&status, &token, &renew, &renewed, &failed})
        expectNoClientSecret(*each);
}

TEST(MurlactlCommands, StatusNamesEachCredentialAndWhyOneIsNotReady) {
    FakeOAuth fake;
    // The failure is tied to ocr's client id, so the default credential stays ready on its token
    // file and the two lines of the status differ.
    fake.enqueueFor("ocr-id", providerFailure());
    fake.setFallback(tokenAnswer("fetched", 3600));
    const std::vector<std::pair<std::string, std::string>> named = {
        {"MURLA_CREDENTIALS", "ocr"},
        {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
        {"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", "service-secret"}};
    ServiceRun run = startService(fake, {.tokenFile = kValidFile, .env = named});
    const std::string file =
        environmentFileOf(run, {"MURLA_CREDENTIALS=ocr", "MURLA_CREDENTIAL_OCR_CLIENT_ID=ocr-id",
                                "MURLA_CREDENTIAL_OCR_CLIENT_SECRET=service-secret"});

    const MurlactlRun status = runMurlactl({"status", file});
    // One credential that is not ready is enough for status 3, although the default one is ready.
    EXPECT_EQ(status.status, 3) << status.err;
    const std::vector<std::string> lines = linesOf(status.out);
    ASSERT_EQ(lines.size(), 2u) << status.out;
    EXPECT_EQ(lines[0].rfind("default: ready; token expires 2999-01-01T00:00:00Z", 0), 0u);
    EXPECT_EQ(lines[1].rfind("ocr: not ready: no token held; last renewal failed: ", 0), 0u)
        << lines[1];
    expectNoClientSecret(status);

    // Two different refusals: ocr is known but has no token, so the request fails with 4; speech
    // is not in the settings, so it is a mistake in the command line, ends with 64 and lists the
    // names that would do.
    const MurlactlRun token = runMurlactl({"-f", file, "token", "ocr"});
    EXPECT_EQ(token.status, 4) << token.err;
    const MurlactlRun unknown = runMurlactl({"-f", file, "token", "speech"});
    EXPECT_EQ(unknown.status, 64);
    EXPECT_EQ(unknown.err,
              "murlactl: the settings name no credential speech; they name default, ocr\n");
}

TEST(MurlactlCommands, TheTokenOverTheUnixSocketWithTheHeaderGuard) {
    FakeOAuth fake;
    // Declared before `run`, so it is destroyed after it: the socket's folder outlives the service
    // object that uses it.
    TempDir socketDir = makeTempDir();
    const std::string socket = socketDir.path + "/murla.sock";
    ServiceRun run = startService(fake, {.tokenFile = kValidFile,
                                         .env = {{"MURLA_LISTEN_ADDRESS", "unix:" + socket},
                                                 {"MURLA_REQUIRE_HEADER", "X-Murla-Key: k1"}},
                                         .admin = false,
                                         .unixSocket = socket});
    const std::string guarded = environmentFileOf(
        run, {"MURLA_LISTEN_ADDRESS=unix:" + socket, "MURLA_REQUIRE_HEADER=X-Murla-Key: k1"});
    const MurlactlRun token = runMurlactl({"-f", guarded, "token"});
    EXPECT_EQ(token.status, 0) << token.err;
    EXPECT_EQ(token.out.rfind("{\"Token\":\"held-token\",", 0), 0u) << token.out;

    // This overwrites the file behind `guarded` as well, so the run with the right key has to come
    // before this line. From here on both names lead to the key k2.
    const std::string wrong = environmentFileOf(
        run, {"MURLA_LISTEN_ADDRESS=unix:" + socket, "MURLA_REQUIRE_HEADER=X-Murla-Key: k2"});
    const MurlactlRun refused = runMurlactl({"-f", wrong, "token"});
    EXPECT_EQ(refused.status, 4);
    EXPECT_EQ(refused.err.rfind(
                  "murlactl: the service at unix:" + socket + " refused /api/token: 403 ", 0),
              0u)
        << refused.err;
    // The key that the service expects must not show up in the refusal.
    EXPECT_EQ(refused.err.find("k1"), std::string::npos);

    // Asking for the admin listener where the settings name none.
    const MurlactlRun status = runMurlactl({"status", guarded});
    EXPECT_EQ(status.status, 6);
    EXPECT_EQ(status.err, "murlactl: status asks the admin listener: set MURLA_ADMIN_ADDRESS\n");
}

// Nothing is started on the port, so each of the first three cases meets a closed door. Listener
// and admin address share that port, which lets one expected text serve all three commands, and
// the name localhost is expected back as 127.0.0.1.
TEST(MurlactlCommands, NobodyServingAndCommandLinesThatAreNotKnown) {
    TempDir dir = makeTempDir();
    const int port = freePort();
    const std::string file = dir.path + "/murla.env";
    writeFile(file, "CLIENT_ID=id\nCLIENT_SECRET=service-secret\nPORT=" + std::to_string(port) +
                        "\nMURLA_ADMIN_ADDRESS=127.0.0.1:" + std::to_string(port) +
                        "\nMURLA_RENEW_ENDPOINT=1\nMURLA_LISTEN_ADDRESS=localhost\n");
    const std::string place = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // its start
    };
    const Case cases[] = {
        {{"status", file}, 69, "murlactl: the service is not running: nothing listens at " + place},
        {{"-f", file, "token"},
         69,
         "murlactl: the service is not running: nothing listens at " + place},
        {{"-f", file, "renew"},
         69,
         "murlactl: the service is not running: nothing listens at " + place},
        {{}, 64, "murlactl: no command given\nusage: murlactl check"},
        {{"reload"}, 64, "murlactl: unknown command reload\n"},
        {{"token", "a", "b"}, 64, "murlactl: too many arguments for token\n"},
        {{"version", "x"}, 64, "murlactl: version takes no argument\n"},
    };
    for (const Case& c : cases) {
        const MurlactlRun run = runMurlactl(c.args);
        EXPECT_EQ(run.status, c.status) << c.args.size() << ": " << run.err;
        // Only the start is compared, so the usage text after "no command given" can grow without
        // a change here.
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        expectNoClientSecret(run);
    }
    const MurlactlRun version = runMurlactl({"version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("murlactl 0.", 0), 0u) << version.out;
}

}  // namespace
}  // namespace murla::test

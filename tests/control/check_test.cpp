// murlactl check against the service itself: each environment file is checked, then
// given to build/murla; a bad file must give the service's own line and status, a good
// one must let it start.

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "fake_oauth.h"
#include "murlactl_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// Secrets that may appear in the files but never in what murlactl prints.
const std::vector<std::string> kSecrets = {"inline-secret", "file-secret", "ocr-secret",
                                           "header-secret"};

// Made anew for each case, so that a socket, an audit trail or an environment file left by one
// case is not in the next one's way.
struct Place {
    TempDir dir = makeTempDir();
    int port = freePort();
};

// Fills the marks in a setting or in an expected summary: with port 8123, "PORT=@PORT@" becomes
// "PORT=8123". Both go through here with the same place, so that what murlactl prints can be
// compared whole although folder, port and user differ from run to run.
std::string placed(std::string text, const Place& place) {
    const std::map<std::string, std::string> values = {{"@DIR@", place.dir.path},
                                                       {"@PORT@", std::to_string(place.port)},
                                                       {"@UID@", std::to_string(::getuid())}};
    for (const auto& [mark, value] : values) {
        // Each search starts again at the front, so a mark that occurs several times is replaced
        // everywhere. A value must not contain its own mark, or the loop would not end.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    }
    return text;
}

// The file the case describes, and the same variables for the service's environment.
std::vector<std::pair<std::string, std::string>> writeEnvironmentFile(
    const std::vector<std::string>& lines, const Place& place) {
    std::string file;
    std::vector<std::pair<std::string, std::string>> variables;
    for (const std::string& line : lines) {
        const std::string text = placed(line, place);
        file += text + "\n";
        // Only the first '=' divides name from value. A line has to hold one: without it `equals`
        // is npos, `equals + 1` wraps to 0, and the whole line would become both name and value.
        // The value reaches the service as it stands, whereas murlactl parses the file, so the
        // cases use no quotes or backslashes, which the two would read differently.
        const std::size_t equals = text.find('=');
        variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    writeFile(place.dir.path + "/murla.env", file);
    // Made for every case, named in it or not. Besides holding a secret it serves as the plain
    // file at a socket's path and as the file below which a socket path cannot exist. The line end
    // is not part of the secret that the output is searched for.
    writeFile(place.dir.path + "/secret", "file-secret\n");
    ::chmod((place.dir.path + "/secret").c_str(), 0600);
    ::mkdir((place.dir.path + "/credentials").c_str(), 0700);
    return variables;
}

// Gives the service the case's variables plus the way to the fake provider. These additions are in
// neither the environment file nor murlactl's environment: the check has to reach its verdict
// without them.
Child startServiceWith(std::vector<std::pair<std::string, std::string>> variables,
                       const FakeOAuth& fake, const Place& place) {
    variables.emplace_back("HTTPS_PROXY", fake.proxyUrl());
    variables.emplace_back("NO_PROXY", "");
    variables.emplace_back("SSL_CERT_FILE", fake.caFile());
    ProcessOptions options;
    options.env = baseEnv(variables);
    options.workDir = place.dir.path;
    return start(murlaBinary(), options);
}

// Looks for each secret anywhere in both streams, so one quoted inside an error text is found too,
// as could happen with the malformed MURLA_REQUIRE_HEADER=header-secret.
void expectNoSecret(const MurlactlRun& run, const char* name) {
    for (const std::string& secret : kSecrets) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << name << ": " << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << name << ": " << run.err;
    }
}

// The first line that ends the start: murlactl's first that is no warning.
std::string firstFatal(const std::string& err) {
    // The level stands at the front only because linesOf has cut off the leading time; on a raw
    // line this test would take a warning for the fatal line.
    for (const std::string& line : linesOf(err)) {
        if (!line.starts_with("level=warning")) return line;
    }
    // Nothing but warnings, or no output at all: the empty string then fails the comparison with a
    // fatal line.
    return "";
}

// The service is the measure here: the table holds no expected status or message, only settings.
// Each case runs the check, then the service on the same variables, and compares the two. A
// changed message in the service therefore needs no change here, as long as murlactl changes with
// it.
TEST(MurlactlCheck, ABadFileGivesTheServicesOwnLineAndStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    const std::string id = "CLIENT_ID=id";
    const std::string secret = "CLIENT_SECRET=inline-secret";
    const std::string port = "PORT=@PORT@";
    // Names the folder that writeEnvironmentFile creates and leaves empty, so that a case lacking
    // a secret does not find one there.
    const std::string noCredentials = "CREDENTIALS_DIRECTORY=@DIR@/credentials";
    // Added to some cases and left out of others, so that both the configured status and the
    // service's own choice are compared.
    const std::string configured = "MURLA_CONFIG_EXIT_STATUS=78";
    const Case cases[] = {
        {"an unknown run mode, on its bare line", {id, secret, port, "MURLA_MODE=bogus"}},
        {"an unknown run mode under MURLA_CONFIG_EXIT_STATUS",
         {id, secret, port, "MURLA_MODE=bogus", configured}},
        {"no client secret", {id, port, noCredentials}},
        {"no client secret, with the unit's status", {id, port, noCredentials, configured}},
        {"two secret sources", {id, secret, "CLIENT_SECRET_FILE=@DIR@/secret", port}},
        {"a secret file that is not there", {id, "CLIENT_SECRET_FILE=@DIR@/missing", port}},
        {"a named credential without its secret",
         {id, secret, port, "MURLA_CREDENTIALS=ocr", "MURLA_CREDENTIAL_OCR_CLIENT_ID=ocr-id",
          noCredentials, configured}},
        {"a malformed credential list", {id, secret, port, "MURLA_CREDENTIALS=OCR,x"}},
        {"an unknown user in the rules",
         {id, secret, port, "MURLA_ALLOWED_USERS=no-such-user-murla", configured}},
        {"an unknown group in a credential's rules",
         {id, secret, port, "MURLA_CREDENTIALS=ocr", "MURLA_CREDENTIAL_OCR_CLIENT_ID=ocr-id",
          "MURLA_CREDENTIAL_OCR_CLIENT_SECRET=ocr-secret",
          "MURLA_CREDENTIAL_OCR_ALLOWED_GROUPS=no-such-group-murla"}},
        {"an unknown socket group",
         {id, secret, "MURLA_LISTEN_ADDRESS=unix:@DIR@/murla.sock",
          "MURLA_SOCKET_GROUP=no-such-group-murla"}},
        {"an audit trail in a folder that is not there",
         {id, secret, port, "MURLA_AUDIT_LOG=@DIR@/none/audit.log", configured}},
        {"a malformed admin address", {id, secret, port, "MURLA_ADMIN_ADDRESS=localhost"}},
        {"a malformed header guard",
         {id, secret, port, "MURLA_REQUIRE_HEADER=header-secret", configured}},
        {"a port that is no port", {id, secret, "PORT=eighty"}},
        {"a port that is no port, with the unit's status", {id, secret, "PORT=99999", configured}},
        {"a listen address that is no address",
         {id, secret, port, "MURLA_LISTEN_ADDRESS=300.1.1.1", configured}},
        {"a relative socket path", {id, secret, "MURLA_LISTEN_ADDRESS=unix:murla.sock"}},
        {"a file that is no socket at the socket's path",
         {id, secret, "MURLA_LISTEN_ADDRESS=unix:@DIR@/secret", configured}},
        {"a socket path below a file",
         {id, secret, "MURLA_LISTEN_ADDRESS=unix:@DIR@/secret/murla.sock"}},
    };
    for (const Case& c : cases) {
        Place place;
        const auto variables = writeEnvironmentFile(c.lines, place);
        // The check comes before the service starts, so it judges the place while nothing of the
        // service's is there: no listener on the port, no socket, no trail.
        const MurlactlRun check = runMurlactl({"check", place.dir.path + "/murla.env"});

        FakeOAuth fake;
        // Token requests have a good answer waiting, so that a service that ends does so over its
        // settings and not over a failed fetch.
        fake.setFallback(tokenAnswer("fetched", 3600));
        Child service = startServiceWith(variables, fake, place);
        // A service that accepts the bad file would run on, so the wait is bounded. Without a
        // status there is nothing to compare, and the assertion ends the whole test, not just this
        // case.
        const std::optional<int> serviceStatus = waitExit(service, 60s);
        ASSERT_TRUE(serviceStatus.has_value()) << c.name << ": the service kept running";
        const std::vector<std::string> serviceLines = linesOf(readErr(service));
        ASSERT_FALSE(serviceLines.empty()) << c.name;

        // Checked on its own, since the comparison below would also hold if both ended with 0.
        EXPECT_NE(*serviceStatus, 0) << c.name;
        EXPECT_EQ(check.status, *serviceStatus) << c.name << "\n" << check.err;
        // The service's last line is the one it ended on; lines before it may be warnings. On
        // murlactl's side the first line that is no warning must be the same, time aside.
        EXPECT_EQ(firstFatal(check.err), serviceLines.back()) << c.name;
        // The reason behind the last ": " is taken from the output itself, so this fixes the words
        // and the status before it, not the reason's wording. It also requires that the reason
        // holds no ": " of its own: for "status 1: a: b" the expected text would end in "status 1:
        // b" and differ.
        EXPECT_EQ(check.out, "murlactl check: the start would end with status " +
                                 std::to_string(*serviceStatus) + ": " +
                                 check.out.substr(check.out.rfind(": ") + 2))
            << c.name;
        expectNoSecret(check, c.name);
    }
}

// Here the expected output is written out, because the service prints no such summary. The check
// must print it to the letter and end with 0; then the service has to become ready on the same
// variables and log the same warnings.
TEST(MurlactlCheck, AGoodFileIsSummedUpAndTheServiceStartsOnIt) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string summary;                // murlactl's whole standard output
        std::vector<std::string> warnings;  // its standard error, each also the service's
    };
    const std::string id = "CLIENT_ID=id";
    const std::string port = "PORT=@PORT@";
    // Marks are filled in `lines` and `summary` but not in `warnings`, which are compared as
    // written, so a warning that names a folder or port would not match. The blank that ends each
    // warning belongs to the log line. Rules name users by number, so the test needs no particular
    // account name.
    const Case cases[] = {
        {"the default credential alone",
         {id, "CLIENT_SECRET=inline-secret", port},
         "murlactl check: ok: credentials default; listen :@PORT@\n",
         {}},
        {"named credentials, rules, a header guard, the trail and a Unix socket",
         {id, "CLIENT_SECRET_FILE=@DIR@/secret", "MURLA_CREDENTIALS=ocr",
          "MURLA_CREDENTIAL_OCR_CLIENT_ID=ocr-id", "MURLA_CREDENTIAL_OCR_CLIENT_SECRET=ocr-secret",
          "MURLA_CREDENTIAL_OCR_ALLOWED_USERS=@UID@", "MURLA_ALLOWED_USERS=0,@UID@",
          "MURLA_REQUIRE_HEADER=X-Murla-Key: header-secret", "MURLA_RENEW_ENDPOINT=1",
          "MURLA_AUDIT_LOG=@DIR@/audit.log", "MURLA_LISTEN_ADDRESS=unix:@DIR@/murla.sock",
          "MURLA_ADMIN_ADDRESS=127.0.0.1:0", "MURLA_CONFIG_EXIT_STATUS=78"},
         "murlactl check: ok: credentials default, ocr; listen unix:@DIR@/murla.sock; admin "
         "127.0.0.1:0; rules default users 0,@UID@; ocr users @UID@; header guard X-Murla-Key; "
         "renew endpoint; trail @DIR@/audit.log\n",
         {}},
        {"settings read as unset, with their warnings",
         {id, "CLIENT_SECRET=inline-secret", port, "MURLA_REFRESH_BEFORE=soon",
          "MURLA_IO_THREADS=0"},
         "murlactl check: ok: credentials default; listen :@PORT@ (2 warnings)\n",
         {"level=warning msg=\"MURLA_REFRESH_BEFORE is not a whole number of seconds: "
          "\\\"soon\\\"; "
          "nothing is renewed in the background\" ",
          "level=warning msg=\"MURLA_IO_THREADS=\\\"0\\\" is not a whole number from 1 to 256; "
          "using one io thread per CPU the process may use\" "}},
    };
    for (const Case& c : cases) {
        Place place;
        const auto variables = writeEnvironmentFile(c.lines, place);
        const MurlactlRun check = runMurlactl({"check", place.dir.path + "/murla.env"});
        // Warnings leave the status at 0: the third case prints two and still passes.
        EXPECT_EQ(check.status, 0) << c.name << "\n" << check.err;
        EXPECT_EQ(check.out, placed(c.summary, place)) << c.name;
        std::vector<std::string> warnings = linesOf(check.err);
        // Compared as a whole list: an additional warning, a missing one or another order fails,
        // and a case without warnings requires an empty standard error.
        EXPECT_EQ(warnings, c.warnings) << c.name;
        expectNoSecret(check, c.name);
        // The check makes nothing: the trail's file is the service's to make.
        EXPECT_FALSE(readFile(place.dir.path + "/audit.log").has_value()) << c.name;

        FakeOAuth fake;
        fake.setFallback(tokenAnswer("fetched", 3600));
        Child service = startServiceWith(variables, fake, place);
        // The output is read only after the ready line has appeared, so that warnings logged
        // during the start are already in it.
        ASSERT_TRUE(waitForErr(service, "Murla is ready to go!", 60s))
            << c.name << ": " << readErr(service);
        const std::vector<std::string> serviceLines = linesOf(readErr(service));
        // Looked up anywhere among the lines, since the service logs more than its warnings, the
        // ready line at least.
        for (const std::string& warning : c.warnings) {
            EXPECT_NE(std::find(serviceLines.begin(), serviceLines.end(), warning),
                      serviceLines.end())
                << c.name << ": " << warning;
        }
    }
}

// The sources other than a good file: "-" for the environment, and a path that cannot be read. The
// first two runs differ in their exit status: 1 where none is configured, 78 where
// MURLA_CONFIG_EXIT_STATUS gives it.
TEST(MurlactlCheck, OwnEnvironmentAndUnreadableFiles) {
    // "-": murlactl's own environment, as a unit's ExecStartPre= would give it.
    const MurlactlRun own = runMurlactl({"check", "-"}, {{"CLIENT_ID", "id"}});
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(firstFatal(own.err),
              "level=fatal msg=\"Please set environment variable CLIENT_ID and CLIENT_SECRET\" ");
    // Both client settings are present this time, so the run gets past the failure above and ends
    // over another setting. The secret is now in the environment rather than in a file, and must
    // stay out of the output all the same.
    const MurlactlRun configured = runMurlactl({"check", "-"}, {{"CLIENT_ID", "id"},
                                                                {"CLIENT_SECRET", "inline-secret"},
                                                                {"MURLA_CONFIG_EXIT_STATUS", "78"},
                                                                {"MURLA_RENEW_ENDPOINT", "yes"}});
    EXPECT_EQ(configured.status, 78);
    expectNoSecret(configured, "own environment");

    // A file that cannot be read is murlactl's own failure, not a verdict on settings: it has its
    // own status, a plain line instead of a log line, and nothing on standard output.
    const MurlactlRun missing = runMurlactl({"check", "/nonexistent/murla.env"});
    EXPECT_EQ(missing.status, 6);
    EXPECT_EQ(missing.err,
              "murlactl: cannot read the environment file /nonexistent/murla.env: no such file or "
              "directory\n");
    EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace murla::test

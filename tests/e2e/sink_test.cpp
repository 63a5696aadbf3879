// The sinks of a running service: written at start and after each renewal that changed
// the token, with their owner and mode, the command once per change, failures counted,
// and an owner the service may not give refused at start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "prom_text.h"
#include "service_run.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

const std::string kHeldFile = tokenFileExpiringAt("2999-01-01T00:00:00Z", "held-token");

std::string post(std::string_view target) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: murla\r\nContent-Length: 0\r\n\r\n";
}

// The operator's renewal on the admin port: 200 once the new token is held.
int renewNow(const ServiceRun& run) {
    const auto answer = ask(run.adminPort, post("/renew"));
    return answer ? answer->status : 0;
}

ServiceLaunch sinkLaunch(const TempDir& outside,
                         std::vector<std::pair<std::string, std::string>> more) {
    ServiceLaunch launch{
        .tokenFile = kHeldFile,
        .env = {{"MURLA_SINK", outside.path + "/token"}, {"MURLA_RENEW_ENDPOINT", "1"}}};
    launch.env.insert(launch.env.end(), more.begin(), more.end());
    return launch;
}

// The owner and mode stay what the settings say after every change, whatever the
// file was before, and the command runs once for each change and never for a renewal
// that brought the same token.
TEST(Sinks, WrittenAtStartAndAfterEachChangeWithTheCommandOncePerChange) {
    FakeOAuth fake;
    const TempDir outside = makeTempDir();
    const bool root = ::geteuid() == 0;
    const std::string runs = outside.path + "/runs";
    std::vector<std::pair<std::string, std::string>> env = {
        {"MURLA_SINK_MODE", "0604"},
        {"MURLA_SINK_COMMAND", "/bin/sh -c 'cat \"$MURLA_SINK\" >> " + runs + "'"}};
    if (root) {
        env.emplace_back("MURLA_SINK_OWNER", "65534");
        env.emplace_back("MURLA_SINK_GROUP", "65534");
    }
    ServiceRun run = startService(fake, sinkLaunch(outside, env));
    const std::string sink = outside.path + "/token";
    ASSERT_TRUE(eventually([&] { return linesOf(runs).size() == 1; })) << readErr(run.child);
    EXPECT_EQ(readFile(sink), "held-token\n");

    fake.enqueue(tokenAnswer("renewed-1", 3600));
    ASSERT_EQ(renewNow(run), 200);
    ASSERT_TRUE(eventually([&] { return linesOf(runs).size() == 2; }));
    EXPECT_EQ(readFile(sink), "renewed-1\n");
    struct stat status {};
    ASSERT_EQ(::stat(sink.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(status.st_uid, root ? 65534u : ::geteuid());
    EXPECT_EQ(status.st_gid, root ? 65534u : ::getegid());

    fake.enqueue(tokenAnswer("renewed-1", 3600));  // the same token again
    ASSERT_EQ(renewNow(run), 200);
    fake.enqueue(tokenAnswer("renewed-2", 3600));
    ASSERT_EQ(renewNow(run), 200);
    ASSERT_TRUE(eventually([&] { return linesOf(runs).size() >= 3; }));
    std::this_thread::sleep_for(300ms);  // room for a wrong run to show
    EXPECT_EQ(linesOf(runs), (std::vector<std::string>{"held-token", "renewed-1", "renewed-2"}));
    EXPECT_NE(readErr(run.child).find("level=info msg=\"Sink command /bin/sh for " + sink +
                                      " exited with status 0\""),
              std::string::npos);
    const Scrape scrape = readScrape(askGet(run.adminPort, "/metrics").value().body);
    EXPECT_EQ(scrape.value("murla_sink_command_failures_total{credential=\"default\"}"), 0);
    EXPECT_EQ(scrape.value("murla_sink_write_failures_total{credential=\"default\"}"), 0);
}

// A reader that loops on the sink while the service renews a thousand times sees one
// whole token each time.
TEST(Sinks, AReaderNeverSeesAPartialSinkWhileTheServiceRenews) {
    FakeOAuth fake;
    const TempDir outside = makeTempDir();
    ServiceRun run = startService(fake, sinkLaunch(outside, {}));
    const std::string sink = outside.path + "/token";
    ASSERT_TRUE(eventually([&] { return readFile(sink) == "held-token\n"; }));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::optional<std::string> content = readFile(sink);
            if (!content || content->empty() || content->back() != '\n' ||
                content->find('\n') != content->size() - 1 ||
                (!content->starts_with("renewed-") && *content != "held-token\n")) {
                ++bad;
            }
        }
    });
    constexpr int kRenewals = 1000;
    int renewed = 0;
    for (; renewed < kRenewals; ++renewed) {
        fake.enqueue(tokenAnswer("renewed-" + std::to_string(renewed), 3600));
        if (renewNow(run) != 200) break;
        // Its log lines are read as they come: a full pipe would hold the service.
        if (renewed % 64 == 0) readErr(run.child);
    }
    const std::string last = "renewed-" + std::to_string(kRenewals - 1) + "\n";
    const bool settled = eventually([&] { return readFile(sink) == last; });
    done = true;
    reader.join();
    EXPECT_EQ(renewed, kRenewals);
    EXPECT_TRUE(settled);
    EXPECT_EQ(bad.load(), 0);
}

// A sink that cannot be written is an error line and a count; the token is served all
// the same.
TEST(Sinks, AFailedWriteIsLoggedAndCountedAndServingGoesOn) {
    FakeOAuth fake;
    const TempDir outside = makeTempDir();
    ServiceLaunch launch = sinkLaunch(outside, {});
    launch.env.front().second = outside.path + "/missing/token";
    ServiceRun run = startService(fake, launch);
    EXPECT_TRUE(waitForErr(run.child,
                           "level=error msg=\"Failed to write the sink " + outside.path +
                               "/missing/token: create " + outside.path + "/missing/.token.",
                           kServiceLimit));
    EXPECT_EQ(askGet(run.port, "/api/token").value().status, 200);
    EXPECT_TRUE(eventually([&] {
        const Scrape scrape = readScrape(askGet(run.adminPort, "/metrics").value().body);
        return scrape.valueOr0("murla_sink_write_failures_total{credential=\"default\"}") == 1;
    }));
}

// A failing command's status and first line of its standard error are logged, without
// the token it could read from the sink, and counted.
TEST(Sinks, AFailedCommandIsLoggedWithoutTheTokenAndCounted) {
    FakeOAuth fake;
    const TempDir outside = makeTempDir();
    ServiceRun run = startService(
        fake,
        sinkLaunch(outside, {{"MURLA_SINK_COMMAND",
                              "/bin/sh -c 'echo \"read $(cat \"$MURLA_SINK\")\" >&2; exit 3'"}}));
    const std::string line = "level=error msg=\"Sink command /bin/sh for " + outside.path +
                             "/token exited with status 3: read [redacted]\"";
    EXPECT_TRUE(waitForErr(run.child, line, kServiceLimit)) << readErr(run.child);
    EXPECT_EQ(readErr(run.child).find("read held-token"), std::string::npos);
    EXPECT_TRUE(eventually([&] {
        const Scrape scrape = readScrape(askGet(run.adminPort, "/metrics").value().body);
        return scrape.valueOr0("murla_sink_command_failures_total{credential=\"default\"}") == 1;
    }));
}

// Without CAP_CHOWN the service may give its files to no other user: the start ends on
// the settings, not at the first write.
TEST(Sinks, AnOwnerTheServiceMayNotGiveEndsTheStart) {
    const TempDir dir = makeTempDir();
    const bool root = ::geteuid() == 0;
    ::chmod(dir.path.c_str(), 0777);
    ProcessOptions options;
    options.env = baseEnv({{"CLIENT_ID", "id"},
                           {"CLIENT_SECRET", "secret"},
                           {"MURLA_MODE", "release"},
                           {"MURLA_SINK", dir.path + "/token"},
                           {"MURLA_SINK_OWNER", "0"}});
    options.workDir = dir.path;
    // As root the service runs as nobody, which has no CAP_CHOWN.
    std::string exe = murlaBinary();
    if (root) {
        options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", exe};
        exe = "/usr/bin/setpriv";
    }
    Child child = start(exe, options);
    EXPECT_EQ(waitExit(child, kServiceLimit), 1);
    const std::string uid = root ? "65534" : std::to_string(::geteuid());
    EXPECT_NE(readErr(child).find("MURLA_SINK_OWNER and MURLA_SINK_GROUP: the service (user " +
                                  uid + ", without CAP_CHOWN) may not give a file to user 0"),
              std::string::npos)
        << readErr(child);
    EXPECT_FALSE(readFile(dir.path + "/token").has_value());
}

}  // namespace
}  // namespace murla::test

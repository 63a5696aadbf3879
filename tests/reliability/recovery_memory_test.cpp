// Handler failures must not cost memory that is never returned: the recovery report
// symbolizes the failure's stack, and the symbolizer's state must be made once, not
// once per report.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_client.h"
#include "logging/run_mode.h"
#include "server/http/context.h"
#include "server/http/router.h"
#include "server/http/server.h"
#include "server/net/listen.h"
#include "server/net/listener.h"
#include "server/serving/serve.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

long residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6) * 1024;
    }
    return -1;
}

Task failing(Context&) {
    throw std::runtime_error("handler failed on purpose");
    co_return;
}

TEST(RecoveryMemory, RepeatedHandlerFailuresLeaveMemoryFlat) {
    constexpr int kWarmUp = 20;
    constexpr int kFailures = 200;
    // Each leaked symbolizer state holds the parsed debug information, tens of MiB.
    constexpr long kGrowthBound = 64L << 20;

    setRunMode(RunMode::Release);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    Server server = createServer({sink, sink});
    addRoute(server, "GET", "/fail", failing, "failing");
    Listener listener = listen("127.0.0.1:0");
    ASSERT_NE(listener.state, nullptr) << listener.failure;
    ServingState state;
    std::thread serving([&] { serveListener(server, listener, state); });

    Connection connection = connectLoopback(listener.port);
    const auto failOnce = [&] {
        const auto answer = get(connection, "/fail", 30s);
        return answer.has_value() && answer->status == 500 && answer->body.empty();
    };
    bool allAnswered = true;
    for (int i = 0; i < kWarmUp; ++i)
        allAnswered = failOnce() && allAnswered;
    const long before = residentBytes();
    for (int i = 0; i < kFailures; ++i)
        allAnswered = failOnce() && allAnswered;
    const long after = residentBytes();

    stopServing(state);
    serving.join();
    ::close(sink);
    EXPECT_TRUE(allAnswered) << "every failure answers 500 with no body, on the same connection";
#ifndef MURLA_SANITIZED
    EXPECT_LT(after - before, kGrowthBound)
        << kFailures << " failures grew resident memory from " << before / 1024 << " KiB to "
        << after / 1024 << " KiB";
#else
    // AddressSanitizer holds freed memory in its quarantine (256 MiB by default), so
    // resident memory says nothing about leaks there; its leak checker does.
    (void)before;
    (void)after;
    (void)kGrowthBound;
#endif
}

}  // namespace
}  // namespace murla::test

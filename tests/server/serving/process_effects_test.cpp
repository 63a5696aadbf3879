// What the server does to its process: a closed access-log pipe ends it by SIGPIPE, and
// running out of descriptors pauses the accept loop instead of ending it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "running_server.h"

namespace murla::test {
namespace {

// Unbuffered the line's own write is the fatal one; buffered, the loop's flush.
TEST(ProcessEffects, ClosedAccessLogPipeEndsTheProcessBySigpipe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        EXPECT_EXIT(
            {
                RunningServer frame(RunMode::Test, "127.0.0.1:0", JournalOn::None,
                                    {.accessLogBuffered = buffered});
                ::close(frame.out.readEnd);
                RawConnection connection = frame.connect();
                sendAll(connection, get("/api/token"));
                readAnswer(connection);
                std::this_thread::sleep_for(std::chrono::seconds(20));
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGPIPE), "");
    }
}

// Waits (at most 20 s) for `needle` on the server's standard error.
bool waitForErrors(RunningServer& frame, std::string& seen, std::string_view needle) {
    for (int i = 0; i < 2000 && seen.find(needle) == std::string::npos; ++i) {
        seen += frame.errors();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen.find(needle) != std::string::npos;
}

TEST(ProcessEffects, NoDescriptorLeftBacksOffAndRetries) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own memory probes need descriptors; a full table fails them.
    GTEST_SKIP() << "not with sanitizers";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RunningServer frame;
            // Serving has begun once a request is answered: the io threads' loops, which
            // take descriptors of their own, are all made before the first one runs. The
            // connection stays open, so that no descriptor comes free behind the filling.
            RawConnection first = frame.connect();
            sendAll(first, get("/"));
            if (!readAnswer(first)) std::_Exit(2);
            // Fill the descriptor table, then spend the last free slot on the client.
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 4096);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> fillers;
            for (int fd; (fd = ::dup(0)) >= 0;) {
                fillers.push_back(fd);
            }
            ::close(fillers.back());
            fillers.pop_back();
            RawConnection connection = frame.connect();
            sendAll(connection, get("/api/token"));

            std::string seen;
            const bool retried = waitForErrors(frame, seen, "retrying in 10ms\n");
            const bool lineForm =
                seen.find(" http: Accept error: accept tcp 127.0.0.1:" +
                          std::to_string(frame.listener.port) +
                          ": Too many open files; retrying in 5ms\n") != std::string::npos;
            for (const int fd : fillers) {
                ::close(fd);
            }
            const auto answer = readAnswer(connection);
            std::_Exit(retried && lineForm && answer && answer->status == 200 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace murla::test

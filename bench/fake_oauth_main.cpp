// Runs the fake OAuth token service on its own, for bench/run: every token request
// is answered after a fixed delay with a token of a fixed lifetime. Prints
// "listening <port> <CA file>" once ready, then serves until SIGTERM or SIGINT,
// end of standard input (unless --watch-stdin 0, for a service whose input is
// /dev/null), or the lifetime limit, whichever comes first.
#include <fake_oauth.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Settings {
    std::chrono::milliseconds delay{2000};
    std::int64_t expiresIn = 0;
    std::chrono::seconds lifetime{900};
    bool watchStdin = true;
};

bool parseSettings(int argc, char** argv, Settings& settings) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view name = argv[i];
        long long value = std::strtoll(argv[i + 1], nullptr, 10);
        if (name == "--delay-ms") {
            settings.delay = std::chrono::milliseconds(value);
        } else if (name == "--expires-in") {
            settings.expiresIn = value;
        } else if (name == "--lifetime-s") {
            settings.lifetime = std::chrono::seconds(value);
        } else if (name == "--watch-stdin") {
            settings.watchStdin = value != 0;
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

// Waits for a stop signal or the end of standard input, at most until the deadline.
void waitForStop(const sigset_t& stopSignals, std::chrono::seconds lifetime, bool watchStdin) {
    auto deadline = std::chrono::steady_clock::now() + lifetime;
    while (std::chrono::steady_clock::now() < deadline) {
        timespec tick{0, 200'000'000};
        if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
            return;
        }
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (watchStdin && poll(&input, 1, 0) > 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0) {
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    if (!parseSettings(argc, argv, settings)) {
        std::fprintf(
            stderr,
            "usage: %s [--delay-ms N] [--expires-in S] [--lifetime-s S] [--watch-stdin 0|1]\n",
            argv[0]);
        return 2;
    }
    // Blocked before the server thread starts, so that only sigtimedwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    murla::test::FakeOAuth fake;
    murla::test::FakeAnswer answer = murla::test::tokenAnswer("renewed-token", settings.expiresIn);
    answer.delay = settings.delay;
    fake.setFallback(answer);
    std::printf("listening %d %s\n", fake.port(), fake.caFile().c_str());
    std::fflush(stdout);

    waitForStop(stopSignals, settings.lifetime, settings.watchStdin);
    std::fprintf(stderr, "answered %zu token requests\n", fake.requests().size());
    return 0;
}

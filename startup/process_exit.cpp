// How the process ends when it was not asked to serve: the status of a configuration
// error, and the termination signals when it is a container's init.

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "startup/startup.h"
#include "text/process_end.h"

namespace murla {
namespace {

void exitAsTerminated(int signal) {
    endProcess(128 + signal);
}

}  // namespace

int configExitStatus(std::string_view text) {
    int status = 0;
    const char* end = text.data() + text.size();
    const auto [at, failure] = std::from_chars(text.data(), end, status);
    if (text.empty() || failure != std::errc{} || at != end || status < 1 || status > 255) {
        return 1;
    }
    return status;
}

void endOnTerminationAsInit() {
    if (::getpid() != 1) return;
    struct sigaction action {};
    action.sa_handler = exitAsTerminated;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace murla

// How the process ends when it was not asked to serve: the status of a configuration
// error, and the termination signals when it is a container's init.

#include "startup/process_exit.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "system/process_end.h"
#include "text/decimal.h"

namespace murla {
namespace {

void exitAsTerminated(int signal) {
    endProcess(128 + signal);
}

}  // namespace

std::optional<int> configuredExitStatus(std::string_view configured) {
    const auto status = parseDecimal(configured, 255);
    if (!status || *status == 0) {
        return std::nullopt;
    }
    return static_cast<int>(*status);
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

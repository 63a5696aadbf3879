#include <cstdlib>

#include "logging/logging.h"
#include "server/debug_notice.h"
#include "server/server.h"
#include "text/text.h"

namespace murla {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// PORT, with its notices, and MURLA_LISTEN_ADDRESS, which keeps every interface when
// unset or empty.
Listener listenAtConfiguredAddress(int err, bool& portChosenBySystem) {
    const char* raw = std::getenv("PORT");
    std::string port;
    if (raw == nullptr || *raw == '\0') {
        port = "8080";
        debugNotice(err, "Environment variable PORT is undefined. Using port :8080 by default");
    } else {
        port = raw;
        debugNotice(err, "Environment variable PORT=\"" + port + "\"");
    }
    const std::string host = environmentValue("MURLA_LISTEN_ADDRESS");
    const std::string address = host.empty() ? ":" + port : joinHostPort(host, port);
    debugNotice(err, "Listening and serving HTTP on " + address);
    Listener listener = listen(address);
    portChosenBySystem = port.find_first_not_of('0') == std::string::npos;
    return listener;
}

}  // namespace

std::string run(const Server& server, std::span<const SideListener> sides) {
    const int err = server.streams.err;
    bool portChosenBySystem = false;
    Listener listener;
    if (const std::vector<int> passed = passedSockets(); !passed.empty()) {
        listener = listenOn(passed);
        debugNotice(err, "Listening and serving HTTP on " +
                             (listener.state ? listeningAddresses(listener) : "passed sockets"));
    } else {
        listener = listenAtConfiguredAddress(err, portChosenBySystem);
    }
    if (listener.state) {
        // Nobody could reach a port the system picked without being told which.
        if (portChosenBySystem) {
            logging::info("Listening on port " + std::to_string(listener.port));
        }
        notifyReady(listeningAddresses(listener));
    }
    std::string failure = serve(server, listener, sides);
    debugNotice(err, "[ERROR] " + failure);
    return failure;
}

}  // namespace murla

#include "logging/logging.h"
#include "server/debug_notice.h"
#include "server/io_thread.h"
#include "server/server.h"
#include "server/server_state.h"
#include "server/service_manager.h"
#include "text/text.h"

namespace murla {
namespace {

// The port, with its notices, and the listen host, which keeps every interface when empty.
Listener listenAtConfiguredAddress(const Server& server, bool& portChosenBySystem) {
    const int err = server.state->streams.err;
    std::string port = server.state->port;
    if (port.empty()) {
        port = "8080";
        debugNotice(err, "Environment variable PORT is undefined. Using port :8080 by default");
    } else {
        debugNotice(err, "Environment variable PORT=\"" + port + "\"");
    }
    const std::string& host = server.state->listenHost;
    const std::string address = host.empty() ? ":" + port : joinHostPort(host, port);
    debugNotice(err, "Listening and serving HTTP on " + address);
    Listener listener = listen(address);
    portChosenBySystem = port.find_first_not_of('0') == std::string::npos;
    return listener;
}

}  // namespace

std::string run(const Server& server, std::span<const SideListener> sides) {
    const int err = server.state->streams.err;
    bool portChosenBySystem = false;
    Listener listener;
    if (const std::vector<int> passed = passedSockets(); !passed.empty()) {
        listener = listenOn(passed);
        debugNotice(err, "Listening and serving HTTP on " +
                             (listener.state ? listeningAddresses(listener) : "passed sockets"));
    } else {
        listener = listenAtConfiguredAddress(server, portChosenBySystem);
    }
    if (listener.state) {
        // Nobody could reach a port the system picked without being told which.
        if (portChosenBySystem) {
            logging::info("Listening on port " + std::to_string(listener.port));
        }
        // Before READY=1: a service manager may stop the service as soon as it is told.
        if (server.state->stopTimeout) offerOrderlyStop(listener.state, *server.state->stopTimeout);
        notifyReady(listeningAddresses(listener));
    }
    std::string failure = serve(server, listener, sides);
    withdrawOrderlyStop(failure);
    debugNotice(err, "[ERROR] " + failure);
    return failure;
}

}  // namespace murla

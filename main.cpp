// Murla: holds one OAuth access token and hands it to local HTTP clients.
// The process entry is the start sequence, in order.

#include <cstdlib>
#include <string>

#include "logging/logging.h"
#include "server/server.h"
#include "token/token.h"

namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

int main() {
    using namespace murla;

    logging::setUp();
    settleRunMode();

    removeLeftoverTempFiles();
    loadToken();
    clientId = environmentValue("CLIENT_ID");
    clientSecret = environmentValue("CLIENT_SECRET");
    if (clientId.empty() || clientSecret.empty()) {
        logging::fatal("Please set environment variable CLIENT_ID and CLIENT_SECRET");
    }
    if (shouldFetchToken()) fetchToken();
    logging::info("Murla is ready to go!");

    Server server = createServer();
    addRoute(server, "GET", "/", landing, "landing");
    addRoute(server, "GET", "/api/token", fetchTokenHandler, "fetchTokenHandler");
    // A service that can no longer serve must not look like one that ended well.
    logging::fatal("HTTP server stopped: " + run(server));
}

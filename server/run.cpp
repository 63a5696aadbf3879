#include <cstdlib>

#include "server/frame.h"

namespace murla {

std::string run(const Server& server, std::span<const SideListener> sides) {
    const int err = server.streams.err;
    const char* raw = std::getenv("PORT");
    std::string address = ":";
    if (raw == nullptr || *raw == '\0') {
        address.append("8080");
        debugNotice(err, "Environment variable PORT is undefined. Using port :8080 by default");
    } else {
        address.append(raw);
        debugNotice(err, "Environment variable PORT=\"" + std::string(raw) + "\"");
    }
    debugNotice(err, "Listening and serving HTTP on " + address);
    Listener listener = listen(address);
    std::string failure = serve(server, listener, sides);
    debugNotice(err, "[ERROR] " + failure);
    return failure;
}

}  // namespace murla

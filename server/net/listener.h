#pragma once
// A listener: the sockets listening at an address or passed by socket activation.

#include <cstdint>
#include <memory>
#include <string>

namespace murla {

struct ListenerState;

// A socket listening at an address, ready to be served, or the failure to listen.
struct Listener {
    std::shared_ptr<ListenerState> state;  // empty when listening failed
    std::string failure;
    std::uint16_t port = 0;          // the bound port (useful after ":0")
    bool addressUnreadable = false;  // failed because the address itself is malformed
};

}  // namespace murla

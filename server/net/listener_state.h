#pragma once
// Listening sockets, shared by every io thread's loop.

#include <memory>
#include <string>
#include <vector>

#include "server/net/unix_listen.h"
#include "system/unique_fd.h"

namespace murla {

// One socket that accepts: TCP, or a Unix stream socket passed by socket activation.
struct ListeningSocket {
    UniqueFd fd;
    std::string addressText;  // the bound address, for accept failures and notices
    OwnedSocketPath path;     // a Unix socket's path this process made, removed with the record
};

struct ListenerState {
    std::vector<std::unique_ptr<ListeningSocket>> sockets;
};

}  // namespace murla

#pragma once
// Listeners: sockets listening at an address or passed by socket activation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

struct ListenerState;

// A socket listening at an address, ready to be served, or the failure to listen.
struct Listener {
    std::shared_ptr<ListenerState> state;  // empty when listening failed
    std::string failure;
    std::uint16_t port = 0;          // the bound port (useful after ":0")
    bool addressUnreadable = false;  // failed because the address itself is malformed
};

// Listens on "host:port": an empty host is every interface, IPv4 and IPv6; a host is an
// IP literal, IPv6 in brackets, or localhost (both loopback addresses). The port is
// decimal 0 to 65535 or a service name from the services database, taken unchanged.
Listener listen(std::string_view address);

// "host:port", the host in brackets when it is an IPv6 literal not already bracketed.
std::string joinHostPort(std::string_view host, std::string_view port);

// The sockets that socket activation passed to this process (LISTEN_FDS and LISTEN_PID,
// from descriptor 3 on), none when there are none; LISTEN_* are unset afterwards.
std::vector<int> passedSockets();
// Serves on listening sockets made elsewhere: TCP or Unix stream sockets. Anything else
// among them is a failure to listen.
Listener listenOn(std::span<const int> fds);
// The listener's addresses as "host:port" or "unix:/path", comma-separated.
std::string listeningAddresses(const Listener& listener);

}  // namespace murla

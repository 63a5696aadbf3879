#pragma once
// Listening sockets: the address a listener is given, and opening or adopting a socket.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/result.h"

namespace murla {

struct ListenerState;
struct Listener;

// Operators write it by habit: it listens on both loopback addresses, 127.0.0.1 and,
// where the host has IPv6, ::1.
inline constexpr std::string_view kLocalhost = "localhost";

// The port when PORT is unset or empty.
inline constexpr std::string_view kDefaultPort = "8080";

struct ListenAddress {
    std::string host;  // an IP literal without brackets, kLocalhost, or empty: every interface
    std::uint16_t port = 0;
};
// The address text of `host` (empty: every interface, ":port") and `port`.
std::string tcpListenAddress(std::string_view host, std::string_view port);
// How a "host:port" text is read, and what each of its failures says.
struct HostPortForm {
    // The port follows the last colon, and a host in brackets is one with the brackets at
    // both its ends; otherwise a host in brackets ends at the first ']' and the port
    // follows the first colon after the host.
    bool atLastColon = false;
    bool anyInterface = false;       // an empty host: every interface
    bool versionByBrackets = false;  // IPv6 only in brackets, IPv4 only without; else either
    bool serviceNames = false;       // a port may be a service's name (/etc/services)
    std::string_view noPort;
    std::string_view badHost;
    std::string_view badPort;
    std::string_view unknownPort;  // a service name that names no service
};
// Reads "host:port" by `form`: localhost (not in brackets when the brackets tell the IP
// version) or an IP address, and a decimal port up to 65535.
Result<ListenAddress> parseHostPort(std::string_view text, const HostPortForm& form);

// Parses "host:port"; the failure ("listen tcp <address>: ...") otherwise.
Result<ListenAddress> parseListenAddress(std::string_view address);
// A state with no sockets yet.
std::shared_ptr<ListenerState> makeListenerState();
// Where a socket listens: "host:port", or "unix:" and the path ("@" and the name for
// an abstract socket).
std::string socketText(int fd);
// Listens at an address read already; `address` is its text for the failure.
Listener listen(const ListenAddress& where, std::string_view address);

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

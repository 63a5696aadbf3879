#pragma once
// The frame's own pieces, shared by its files (and its tests): the parsed request,
// the answer under construction, and the pure functions behind the access log, the
// client address, the redirects and the recovery report.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"
#include "text/text.h"

namespace murla {

inline constexpr std::string_view kAccessTag = "[MURLA]";
inline constexpr std::string_view kDebugTag = "[MURLA-debug]";
// The peer, and the client address in the access log, of a connection over a Unix socket.
inline constexpr std::string_view kUnixPeer = "unix";
inline constexpr std::uint32_t kHeaderLimit = 1'052'672;  // 1 MiB and 4 KiB
// The route notice counts the chain: access log, recovery, handler.
inline constexpr int kChainLength = 3;

// One header line of a request: its name and value as sent.
struct HeaderField {
    std::pmr::string name;
    std::pmr::string value;
};

// A request's header lines in the order sent. Beast's own field container cannot hold
// a name or value of 64 KiB or more, which a head within the limit may carry.
struct Fields {
    explicit Fields(std::pmr::polymorphic_allocator<char> allocator) : lines(allocator) {}

    std::pmr::vector<HeaderField> lines;

    // The first line named `name`, without regard to case; nullptr when there is none.
    const HeaderField* find(std::string_view name) const;
    auto begin() const { return lines.begin(); }
    auto end() const { return lines.end(); }
};

// The frame's part of a request context. Lives in the connection and is reset for
// each request, so its buffers keep their capacity.
struct ContextState {
    const Fields* fields = nullptr;
    unsigned version = 11;  // 10 or 11
    bool keepAlive = true;
    bool peerTrusted = false;  // the peer may name the client (X-Real-Ip, X-Forwarded-For)
    std::string_view origin;   // "scheme://host" when the target was an absolute URL
    int errFd = 2;

    int committedStatus = 0;    // the status of the head, once committed
    std::string answerHeaders;  // "Name: value\r\n" lines
    std::string body;
    std::string scratch;  // JSON encoding, so that a failed encoding writes nothing
};

void resetContext(Context& context);

// ---- Debug notices -------------------------------------------------------------------

// Writes the debug tag, a blank, `notice` and a line feed unless it ends with one, in
// one write under the notice writer's mutex; nothing unless the run mode is debug.
void debugNotice(int fd, std::string_view notice);

// ---- Time and duration ---------------------------------------------------------------

// "2006/01/02" + between + "15:04:05" in local time; cached per thread and second.
void appendLocalDateTime(std::string& out, std::time_t seconds, std::string_view between);
// The compact duration form: 0s, 1ns, 52.1µs, 1.5ms, 1m0s, 1h2m3.5s.
void appendDuration(std::string& out, std::chrono::nanoseconds duration);
std::string formatDuration(std::chrono::nanoseconds duration);

// ---- Access log ------------------------------------------------------------------------

struct AccessEntry {
    std::chrono::system_clock::time_point end;
    int status = 0;
    std::chrono::nanoseconds latency{};
    std::string_view client;
    std::string_view method;
    std::string_view path;
};

bool isTerminal(int fd);  // TCGETS answers
void formatAccessLine(std::string& out, const AccessEntry& entry, bool terminal);

// ---- Client address --------------------------------------------------------------------

std::string_view trimBlanks(std::string_view text);
// Host of "host:port" / "[v6]:port", or nothing when it cannot be split.
std::optional<std::string_view> splitHost(std::string_view hostPort);

// Parses TRUSTED_PROXIES: comma-separated addresses and CIDR ranges, blanks around
// entries allowed, empty entries skipped. Malformed entries go to `rejected`.
std::vector<IpRange> parseTrustedProxies(std::string_view text, std::vector<std::string>& rejected);
std::vector<IpRange> defaultTrustedProxies();
bool isTrusted(const std::vector<IpRange>& ranges, const boost::asio::ip::address& address);
// IPv4-mapped IPv6 as IPv4; everything else unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// X-Real-Ip, then X-Forwarded-For before its first comma, from a trusted peer only;
// otherwise (and when both are empty) the peer's host.
std::string_view clientAddress(std::string_view realIp, std::string_view forwardedFor,
                               std::string_view peer, bool peerTrusted);

// ---- Routing -----------------------------------------------------------------------------

// Percent-decodes `text` into `out`; false on a malformed escape.
bool percentDecode(std::string_view text, std::string& out);
// Appends `path` with every byte outside a URL path's characters as %XX.
void appendPathEscaped(std::string& out, std::string_view path);
void appendHtmlEscaped(std::string& out, std::string_view text);
// The path one trailing slash away: without it when longer than "/" and ending in "/",
// with it otherwise.
std::string slashVariant(std::string_view path);

const RouteTable* findTable(const Server& server, std::string_view method);
const Route* findRoute(const RouteTable& table, std::string_view path);

// Dispatches the request in `context`: routed chain, redirect or 404 answer.
boost::asio::awaitable<void> dispatch(const Server& server, Context& context);

// The chain: access log around recovery around the handler (none for a 404).
boost::asio::awaitable<void> runChain(const Server& server, Context& context,
                                      const Handler* handler);
// The recovery element: runs the handler and turns an escaping exception into its
// report and status 500.
boost::asio::awaitable<void> recover(const Server& server, Context& context,
                                     const Handler* handler);
// Answers with the trailing-slash redirect to `newPath`.
void redirect(Context& context, std::string_view newPath);

// ---- Recovery ------------------------------------------------------------------------------

// The request head as the recovery report shows it, with secrets masked.
void appendRequestHead(std::string& out, const Context& context);
// The stack captured when the exception now being handled was thrown (on this thread).
std::vector<void*> takeThrowTrace();
void restoreThrowTrace(const std::vector<void*>& frames);
void appendTrace(std::string& out, const std::vector<void*>& frames);
// With `journal`, each line of the report leads with the error priority "<3>".
void writeRecoveryReport(int fd, const Context& context, std::string_view message,
                         const std::vector<void*>& frames, bool journal = false);

// ---- Answer ----------------------------------------------------------------------------------

// Builds the status line and headers for the committed answer into `head`.
void buildAnswerHead(std::string& head, const Context& context, bool closing,
                     std::string_view date);
bool statusAllowsBody(int status);
// The Date header's value for now, cached per thread and second.
std::string_view httpDate();

// ---- Listening -------------------------------------------------------------------------------

struct ListenAddress {
    std::string host;  // empty: every interface
    std::uint16_t port = 0;
};
// Parses "host:port"; the failure text otherwise.
std::variant<ListenAddress, std::string> parseListenAddress(std::string_view address);
struct ListenerState;
// Opens, binds and listens on a TCP socket at `where`, added to `state`'s sockets;
// returns the failure's text ("listen tcp <address>: ...") or "".
std::string openListeningSocket(ListenerState& state, const ListenAddress& where,
                                std::string_view address);
// Takes a listening socket made elsewhere into `state`; the failure's text or "".
std::string adoptListeningSocket(ListenerState& state, int fd);
// Accept failures that back off and retry: the pause after `failures` in a row.
std::chrono::milliseconds acceptPause(int failures);

// Serves one accepted connection, from the peer `remote`, until it closes. The socket
// carries its options (keep-alive, no delay) from the listener.
boost::asio::awaitable<void> serveConnection(const Server& server,
                                             boost::asio::ip::tcp::socket socket,
                                             boost::asio::ip::tcp::endpoint remote);

}  // namespace murla

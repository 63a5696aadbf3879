// A connection's life, stage by stage; each function below sets the phase and the time
// limit together, and the loop's events come in at the bottom of the file.
//
//   openConnection   accepted: the first head's limit runs from the accept; read at once
//   startHead        a request's first bytes: a slot, a parser, the head's limit
//   awaitBody        the head is read and its body is not: the limit between reads
//   sendContinue     the client waits for the 100 before it sends the body
//   startHandling    the request is whole: its handler runs, under no limit
//   startWriting     an answer goes out; the limit between writes while the socket is full
//   answerWritten    then the body after a 100, the next request, setKeepAlive, or the
//                    end: lingerClose, or at once when no reset could cut the answer
//   setKeepAlive     idle between requests: no slot, the keep-alive limit
//   refuse           a request that cannot be served: its refusal, then lingerClose
//   lingerClose      half-closed: the client's bytes are read and dropped, for a while
//   closeConnection  the record is free again
//
// What a connection holds in each: a request slot exactly while a request is open
// (Reading, Handling, Writing), a parser in it all that time, no timer while its
// handler runs, and a waiting request's connection stays open until it resumes.

#include "server/http/connection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "server/http/access_log_flush.h"
#include "server/http/answer.h"
#include "server/http/connection_pool.h"
#include "server/http/request.h"
#include "server/http/request_target.h"
#include "server/http/server_state.h"
#include "server/net/client_address.h"
#include "text/text.h"

namespace murla {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

// The head may take its limit and one read more while it is read.
constexpr std::size_t kReadSlack = kReadBufferSize;
constexpr std::uint32_t kLingerLimit = 4 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
// Reads in a row for one connection before the others get their turn.
constexpr int kReadsPerTurn = 16;

enum class Fed : std::uint8_t { NeedMore, Request, Interim, Refused };

bool isReading(Phase phase) {
    return phase == Phase::AwaitingHead || phase == Phase::Idle || phase == Phase::Reading;
}

// What each stage holds, checked at every transition.
void checkStage([[maybe_unused]] const Connection& connection) {
    [[maybe_unused]] const bool open = connection.phase == Phase::Reading ||
                                       connection.phase == Phase::Handling ||
                                       connection.phase == Phase::Writing;
    assert((connection.slot != nullptr) == open);
    assert(connection.slot == nullptr || connection.slot->parser.has_value());
    assert(connection.phase != Phase::Handling || !isArmed(connection.timer));
    assert(isArmed(connection.timer) == (connection.limit != TimerKind::None));
}

// ---- Time limits ----------------------------------------------------------------------

std::chrono::milliseconds lengthOf(const Connection& connection, TimerKind kind) {
    const ServerState& state = *connection.server->state;
    switch (kind) {
        case TimerKind::Header:
            return state.headerTimeout;
        case TimerKind::KeepAlive:
            return state.keepAliveTimeout;
        case TimerKind::Body:
            return state.bodyTimeout;
        case TimerKind::Send:
            return state.sendTimeout;
        case TimerKind::Linger:
            return kLingerTime;
        case TimerKind::None:
            break;
    }
    return {};
}

// In place of any earlier limit; a length of zero is none.
void setLimit(Loop& loop, Connection& connection, TimerKind kind) {
    const std::chrono::milliseconds length = lengthOf(connection, kind);
    armTimer(loop, connection.timer, length);
    connection.limit = length.count() == 0 ? TimerKind::None : kind;
}

void clearLimit(Connection& connection) {
    disarmTimer(connection.timer);
    connection.limit = TimerKind::None;
}

// ---- The access log ---------------------------------------------------------------------

// The line of the request whose answer has just gone out (or never will): after the
// answer, so that the client does not wait for it, and before the next request is read.
void writePendingLine(Connection& connection) {
    if (connection.slot == nullptr) return;
    std::string& line = connection.slot->state.accessLine;
    if (line.empty()) return;
    writeAccessLine(*connection.server, line);
}

// ---- The end --------------------------------------------------------------------------

}  // namespace

// Close sends the FIN, and takes the socket out of the epoll set.
void closeConnection(Loop& loop, Connection& connection) {
    assert(connection.slot == nullptr || !connection.slot->task.valid() ||
           connection.slot->task.done());
    ConnectionPool& pool = poolOf(loop);
    clearLimit(connection);
    writePendingLine(connection);
    releaseSlot(pool, connection);
    ::close(connection.fd);
    pool.open.fetch_sub(1, std::memory_order_relaxed);
    connection.fd = -1;
    connection.phase = Phase::Closed;
    freeRecord(pool, connection);
}

namespace {

void drain(Loop& loop, Connection& connection) {
    while (connection.readable) {
        const ssize_t n = ::read(connection.fd, poolOf(loop).readBuffer.get(), kReadBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            connection.readable = false;
            return;
        }
        if (n <= 0 || (connection.drained += static_cast<std::uint32_t>(n)) >= kLingerLimit) {
            closeConnection(loop, connection);
            return;
        }
    }
}

// Closing while the client's later bytes lie unread would reset the connection, and a
// reset can destroy the answer's tail before the client has read it. So the write side
// is shut and what the client still sends is read and dropped, for a while and up to
// a limit, until its own end comes.
void lingerClose(Loop& loop, Connection& connection) {
    ::shutdown(connection.fd, SHUT_WR);
    releaseSlot(poolOf(loop), connection);
    connection.phase = Phase::Lingering;
    connection.drained = 0;
    setLimit(loop, connection, TimerKind::Linger);
    checkStage(connection);
    drain(loop, connection);
}

// A reset comes of client bytes left unread, or arriving after the close, and destroys
// what the socket has not yet sent: an answer sent whole to a client that has sent
// nothing more can close at once, as most closing answers can.
bool mayResetAnswer(const Connection& connection) {
    int unsent = 0;
    int unread = 0;
    return connection.readable || !connection.slot->input.empty() ||
           ::ioctl(connection.fd, SIOCOUTQNSD, &unsent) != 0 || unsent > 0 ||
           ::ioctl(connection.fd, SIOCINQ, &unread) != 0 || unread > 0;
}

// ---- The peer -------------------------------------------------------------------------

void setPeer(Connection& connection, const Server& server, const sockaddr_storage& peer,
             socklen_t peerSize) {
    const auto endpoint = ipEndpoint(peer, peerSize);
    if (!endpoint) {
        // A Unix-socket peer has no address: it is as local as loopback, and is trusted
        // as a proxy when loopback is.
        std::copy(kUnixPeer.begin(), kUnixPeer.end(), connection.peer.begin());
        connection.peerSize = static_cast<std::uint8_t>(kUnixPeer.size());
        connection.shared.peerTrusted =
            isTrusted(server.state->trustedProxies, asio::ip::address_v4::loopback());
        return;
    }
    const asio::ip::address address = unmapped(endpoint->address());
    connection.shared.peerTrusted = isTrusted(server.state->trustedProxies, address);
    const std::string text = hostPortText(address, endpoint->port());
    const std::size_t size = std::min(text.size(), connection.peer.size());
    std::copy_n(text.data(), size, connection.peer.data());
    connection.peerSize = static_cast<std::uint8_t>(size);
}

// Only a local peer has an identity, and its text is short ("unix", or a loopback
// "host:port" of at most 21 bytes): the identity rides at the end of `peer`, so that a
// record keeps its size.
constexpr std::size_t kIdentityAt = sizeof(Connection::peer) - sizeof(PeerIdentity);
static_assert(kIdentityAt >= 24 && std::is_trivially_copyable_v<PeerIdentity>);

void keepIdentity(Connection& connection, const PeerIdentity& identity) {
    if (!identity.known || connection.peerSize > kIdentityAt) return;
    std::memcpy(connection.peer.data() + kIdentityAt, &identity, sizeof identity);
}

PeerIdentity identityOf(const Connection& connection) {
    PeerIdentity identity;
    if (connection.server->peerIdentity && connection.peerSize <= kIdentityAt) {
        std::memcpy(&identity, connection.peer.data() + kIdentityAt, sizeof identity);
    }
    return identity;
}

// HTTP/1.0 has no interim answers: its client may not expect one.
bool expectsContinue(const RequestParser& parser) {
    const HeaderField* found = parser.fields.find("Expect");
    return parser.version == 11 && found != nullptr &&
           boost::beast::iequals(found->value, "100-continue");
}

// The bytes `data` holds after `used` stay for the next parse.
void keepUnparsed(RequestSlot& slot, std::string_view data, std::size_t used, bool fromInput) {
    if (fromInput) {
        slot.input.erase(0, used);
    } else {
        slot.input.assign(data.substr(used));
    }
}

// ---- Writing ----------------------------------------------------------------------------

void answerWritten(Loop& loop, Connection& connection);

// Writes what is left of the slot's head and body; a full socket waits for the next edge
// under the send limit, which each write that gets through starts anew.
void writeAnswer(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    const std::size_t headSize = slot.head.size();
    const std::size_t total = headSize + (slot.withBody ? slot.state.body.size() : 0);
    const std::size_t before = slot.sent;
    while (slot.sent < total) {
        iovec parts[2];
        int count = 0;
        if (slot.sent < headSize) {
            parts[count++] = {slot.head.data() + slot.sent, headSize - slot.sent};
        }
        if (slot.withBody) {
            const std::size_t from = slot.sent > headSize ? slot.sent - headSize : 0;
            parts[count++] = {slot.state.body.data() + from, slot.state.body.size() - from};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(connection.fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            connection.writable = false;
            if (slot.sent != before || connection.limit != TimerKind::Send) {
                setLimit(loop, connection, TimerKind::Send);
            }
            return;
        }
        if (n < 0) {
            closeConnection(loop, connection);
            return;
        }
        slot.sent += static_cast<std::size_t>(n);
    }
    answerWritten(loop, connection);
}

// The answer, the interim 100 or a refusal in the slot goes out: queued like any other
// when the socket is full, never dropped.
void startWriting(Loop& loop, Connection& connection) {
    connection.phase = Phase::Writing;
    clearLimit(connection);
    connection.slot->sent = 0;
    checkStage(connection);
    writeAnswer(loop, connection);
}

void refuse(Loop& loop, Connection& connection, const error_code& error) {
    RequestSlot& slot = *connection.slot;
    slot.head = refusal(error == http::error::header_limit);
    slot.withBody = false;
    slot.interim = false;
    slot.refused = true;
    slot.state.keepAlive = false;
    startWriting(loop, connection);
}

void sendContinue(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    slot.head.assign(kContinueAnswer);
    slot.withBody = false;
    slot.interim = true;
    startWriting(loop, connection);
}

// ---- Reading ----------------------------------------------------------------------------

// A new request's parser. The first head is timed from the accept, a later one from
// its first byte, whatever came before it.
void startHead(Loop& loop, Connection& connection) {
    RequestSlot& slot = takeSlot(poolOf(loop), connection);
    slot.parser.emplace(std::pmr::polymorphic_allocator<char>(&slot.arena));
    slot.parser->header_limit(kHeaderLimit);
    slot.parser->body_limit(boost::none);
    slot.state.requestBody.clear();
    if (const std::size_t kept = connection.server->state->bodyKept; kept > 0) {
        slot.parser->keepBody(&slot.state.requestBody, kept);
    }
    slot.headBytes = 0;
    if (connection.phase != Phase::AwaitingHead) {
        setLimit(loop, connection, TimerKind::Header);
    }
    connection.phase = Phase::Reading;
    checkStage(connection);
}

// The head is read and the body is not: each read of it restarts the limit.
void awaitBody(Loop& loop, Connection& connection) {
    setLimit(loop, connection, TimerKind::Body);
}

// Parses what has come so far: `fresh` after whatever an earlier read left unparsed.
Fed feed(Loop& loop, Connection& connection, std::string_view fresh) {
    RequestSlot& slot = *connection.slot;
    RequestParser& parser = *slot.parser;
    const bool fromInput = !slot.input.empty();
    if (fromInput) {
        slot.input.append(fresh);
    }
    const std::string_view data = fromInput ? std::string_view(slot.input) : fresh;
    std::size_t used = 0;
    bool bodyRead = false;
    while (used < data.size()) {
        const bool headDone = parser.is_header_done();
        error_code error;
        const std::size_t consumed = parser.parse(data.substr(used), error);
        used += consumed;
        if (!headDone) {
            slot.headBytes += consumed;
        } else {
            bodyRead = bodyRead || consumed > 0;
        }
        if (error == http::error::need_more || (!error && consumed == 0 && !parser.is_done())) {
            break;
        }
        if (!error && !headDone && parser.is_header_done()) {
            // Beast bounds the request line and the fields each on their own; the
            // limit is for the whole head.
            if (slot.headBytes > kHeaderLimit) {
                error = http::error::header_limit;
            } else {
                parser.eager(true);
                if (!parser.is_done()) {
                    awaitBody(loop, connection);
                    // The head completes once per request: one interim answer at most.
                    if (expectsContinue(parser)) {
                        keepUnparsed(slot, data, used, fromInput);
                        return Fed::Interim;
                    }
                }
            }
        }
        if (error) {
            refuse(loop, connection, error);
            return Fed::Refused;
        }
        if (parser.is_done()) {
            keepUnparsed(slot, data, used, fromInput);
            return Fed::Request;
        }
    }
    keepUnparsed(slot, data, used, fromInput);
    if (bodyRead) {
        awaitBody(loop, connection);
    }
    // What a request may leave waiting for its next bytes: a head in parts (Beast stops
    // it at the head limit), or one chunk-size line or the trailers.
    const std::size_t limit =
        parser.is_header_done() ? kChunkLineLimit : std::size_t{kHeaderLimit} + kReadSlack;
    if (slot.input.size() > limit || (slot.parser && slot.parser->isStuck(slot.input))) {
        refuse(loop, connection, http::error::buffer_overflow);
        return Fed::Refused;
    }
    return Fed::NeedMore;
}

// ---- Handling ---------------------------------------------------------------------------

// The handler ended: its answer goes out.
void finishHandling(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    if (slot.task.failure()) {
        // A failure beyond the recovery's reach (no memory): this connection ends alone.
        closeConnection(loop, connection);
        return;
    }
    slot.task.reset();
    startWriting(loop, connection);
}

void runTask(Loop& loop, Connection& connection) {
    void* const outer = std::exchange(runningTarget, &connection);
    connection.slot->task.resume();
    runningTarget = outer;
    if (connection.slot->task.done()) {
        finishHandling(loop, connection);
    }
}

void startHandling(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    RequestParser& parser = *slot.parser;
    Context& context = slot.context;
    resetContext(context);
    context.method = parser.method;
    context.target = parser.target;
    context.peer = std::string_view(connection.peer.data(), connection.peerSize);
    context.peerIdentity = identityOf(connection);
    slot.state.fields = &parser.fields;
    slot.state.version = parser.version;
    // A stop in progress makes every request the connection's last.
    slot.state.keepAlive = parser.keepsConnection() && !poolOf(loop).draining;
    if (!readTarget(context, slot.decodedPath)) {
        refuse(loop, connection, {});
        return;
    }
    clearLimit(connection);
    slot.task = driveRequest(*connection.server, context, slot.head, slot.withBody);
    connection.phase = Phase::Handling;
    checkStage(connection);
    runTask(loop, connection);
}

// ---- After an answer ----------------------------------------------------------------------

void setKeepAlive(Loop& loop, Connection& connection) {
    releaseSlot(poolOf(loop), connection);
    connection.phase = Phase::Idle;
    setLimit(loop, connection, TimerKind::KeepAlive);
    checkStage(connection);
}

// The 100 went out: the body it asked for comes next, perhaps already read.
void continueBody(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    slot.interim = false;
    slot.unfed = !slot.input.empty();
    connection.phase = Phase::Reading;
    awaitBody(loop, connection);
    checkStage(connection);
}

void answerWritten(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    if (slot.interim) {
        continueBody(loop, connection);
        return;
    }
    writePendingLine(connection);
    if (!slot.state.keepAlive) {
        // After a refusal the client may well be sending the rest of its request.
        if (slot.refused || mayResetAnswer(connection)) {
            lingerClose(loop, connection);
        } else {
            closeConnection(loop, connection);
        }
        return;
    }
    slot.parser.reset();
    slot.arena.release();
    if (slot.input.empty()) {
        setKeepAlive(loop, connection);
        return;
    }
    // The next request's bytes were already waiting.
    slot.unfed = true;
    startHead(loop, connection);
}

// ---- Driving ----------------------------------------------------------------------------

// Reads and answers requests while the socket has bytes, for a bounded number of reads;
// what is left is the loop's to continue.
void readRequests(Loop& loop, Connection& connection) {
    int reads = 0;
    while (isReading(connection.phase)) {
        Fed fed = Fed::NeedMore;
        if (connection.slot != nullptr && connection.slot->unfed) {
            connection.slot->unfed = false;
            fed = feed(loop, connection, {});
        } else if (connection.readable) {
            if (++reads > kReadsPerTurn) {
                poolOf(loop).revisit.push_back({&connection, connection.fd});
                return;
            }
            const ssize_t n = ::read(connection.fd, poolOf(loop).readBuffer.get(), kReadBufferSize);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) {
                    connection.readable = false;
                    continue;
                }
                closeConnection(loop, connection);
                return;
            }
            if (n == 0) {
                // A client that goes away, even in the middle of a request, gets no answer.
                closeConnection(loop, connection);
                return;
            }
            // A short read drained the socket: the next bytes come with a new edge. Not
            // so once the peer has shut down: the end of the stream gives no edge of its
            // own, so reads go on until they find it.
            if (static_cast<std::size_t>(n) < kReadBufferSize && !connection.hungUp) {
                connection.readable = false;
            }
            if (connection.phase != Phase::Reading) {
                startHead(loop, connection);
            }
            fed =
                feed(loop, connection,
                     std::string_view(poolOf(loop).readBuffer.get(), static_cast<std::size_t>(n)));
        } else {
            return;
        }
        if (fed == Fed::Request) {
            startHandling(loop, connection);
        } else if (fed == Fed::Interim) {
            sendContinue(loop, connection);
        }
    }
}

// Its handler waits for work done elsewhere: only its resumption may close it.
bool isWaiting(const Connection& connection) {
    return connection.phase == Phase::Handling && connection.slot != nullptr &&
           connection.slot->task.valid() && !connection.slot->task.done();
}

// Takes `step` (if any), then reads on while the connection is reading.
void handle(Loop& loop, Connection& connection, void (*step)(Loop&, Connection&) = nullptr) {
    try {
        if (step != nullptr) step(loop, connection);
        if (isReading(connection.phase)) {
            readRequests(loop, connection);
        }
    } catch (...) {
        // No memory for a buffer or a task: this connection ends alone. One whose task
        // still waits is left to the loop's end, since its resumption would find it gone.
        if (connection.phase != Phase::Closed && !isWaiting(connection)) {
            if (connection.slot != nullptr) connection.slot->task.reset();
            closeConnection(loop, connection);
        }
    }
}

}  // namespace

// ---- The loop's events ------------------------------------------------------------------

void openConnection(Loop& loop, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t peerSize) {
    Connection* connection = nullptr;
    try {
        connection = takeRecord(poolOf(loop));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        poolOf(loop).open.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    connection->fd = fd;
    connection->server = &server;
    connection->shared.errFd = server.state->streams.err;
    setPeer(*connection, server, peer, peerSize);
    if (server.peerIdentity) keepIdentity(*connection, peerIdentity(fd, peer, peerSize));
    connection->phase = Phase::AwaitingHead;
    setLimit(loop, *connection, TimerKind::Header);
    checkStage(*connection);
    // The request mostly comes with the handshake's last packet: it is read now, and
    // the socket joins the epoll set only if the connection is still open after.
    connection->readable = true;
    handle(loop, *connection);
    if (connection->phase == Phase::Closed) return;
    // Both directions, edge-triggered, for the connection's whole life: no epoll_ctl
    // after this one. Bytes that came since the last read are reported by it.
    if (!watch(loop, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, connection, kConnectionKind) &&
        !isWaiting(*connection)) {
        closeConnection(loop, *connection);
    }
}

void onConnectionReady(Loop& loop, void* target, std::uint32_t events) {
    Connection& connection = *static_cast<Connection*>(target);
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        connection.readable = true;
    }
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        connection.hungUp = true;
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
        connection.writable = true;
    }
    switch (connection.phase) {
        case Phase::AwaitingHead:
        case Phase::Idle:
        case Phase::Reading:
            handle(loop, connection);
            break;
        case Phase::Writing:
            if (connection.writable) handle(loop, connection, writeAnswer);
            break;
        case Phase::Lingering:
            drain(loop, connection);
            break;
        case Phase::Handling:
        case Phase::Closed:
            break;
    }
}

bool revisitConnections(Loop& loop) {
    ConnectionPool& pool = poolOf(loop);
    std::vector<ConnectionPool::Revisit> revisit;
    revisit.swap(pool.revisit);
    for (const ConnectionPool::Revisit& entry : revisit) {
        if (entry.connection->fd == entry.fd && isReading(entry.connection->phase)) {
            handle(loop, *entry.connection);
        }
    }
    return !pool.revisit.empty();
}

void onConnectionResumed(Loop& loop, void* target) {
    Connection& connection = *static_cast<Connection*>(target);
    if (connection.phase == Phase::Handling && connection.slot != nullptr &&
        connection.slot->task.valid() && connection.slot->task.done()) {
        handle(loop, connection, finishHandling);
    }
}

// Whatever the limit, its end closes the connection without an answer or a log line;
// its kind says which wait was too long.
void onConnectionExpired(Loop& loop, TimerNode& timer) {
    Connection& connection = recordOf(timer);
    switch (std::exchange(connection.limit, TimerKind::None)) {
        case TimerKind::Header:  // a head that did not come whole in time
            assert(connection.phase == Phase::AwaitingHead || connection.phase == Phase::Reading);
            break;
        case TimerKind::KeepAlive:  // no next request
            assert(connection.phase == Phase::Idle);
            break;
        case TimerKind::Body:  // a body that stopped coming
            assert(connection.phase == Phase::Reading);
            break;
        case TimerKind::Send:  // a client that stopped reading its answer
            assert(connection.phase == Phase::Writing);
            break;
        case TimerKind::Linger:  // a client that kept sending after the last answer
            assert(connection.phase == Phase::Lingering);
            break;
        case TimerKind::None:
            assert(false);
            return;
    }
    if (connection.phase != Phase::Handling) {
        closeConnection(loop, connection);
    }
}

void endKeepAlive(Loop& loop, Connection& connection) {
    switch (connection.phase) {
        case Phase::AwaitingHead:
        case Phase::Idle:
            closeConnection(loop, connection);
            break;
        case Phase::Handling:
        case Phase::Writing:
            // Read with keep-alive before the stop: it ends after this answer, or after
            // the next one's when that was already read behind it.
            if (connection.slot->input.empty()) connection.slot->state.keepAlive = false;
            break;
        case Phase::Reading:  // startHandling sees the stop
        case Phase::Lingering:
        case Phase::Closed:
            break;
    }
}

void abandonConnection(Loop& loop, Connection& connection) {
    if (connection.phase == Phase::Closed || connection.fd < 0) return;
    // The mailbox is closed: no letter can name a waiting request any more.
    if (connection.slot != nullptr) connection.slot->task.reset();
    closeConnection(loop, connection);
}

}  // namespace murla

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
#include "server/http/request.h"
#include "server/http/routing.h"
#include "server/http/server_state.h"
#include "server/net/client_address.h"
#include "server/serving/io_thread.h"
#include "text/text.h"

namespace murla {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

// The head may take its limit and one read more while it is read.
constexpr std::size_t kReadSlack = kReadBufferSize;
constexpr std::size_t kIdleBufferCapacity = 4096;
constexpr std::uint32_t kLingerLimit = 4 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr std::size_t kSpareSlots = 16;
// Reads in a row for one connection before the others get their turn.
constexpr int kReadsPerTurn = 16;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

enum class Fed : std::uint8_t { NeedMore, Request, Interim, Refused };

static_assert(std::is_standard_layout_v<Connection> && offsetof(Connection, timer) == 0,
              "the loop's timer names its record");
static_assert(sizeof(Connection) <= 128, "an idle kept connection holds its record alone");

// Only a local peer has an identity, and its text is short ("unix", or a loopback
// "host:port" of at most 21 bytes): the identity rides at the end of `peer`, so that a
// record keeps its size.
constexpr std::size_t kIdentityAt = sizeof(Connection::peer) - sizeof(PeerIdentity);
static_assert(kIdentityAt >= 24 && std::is_trivially_copyable_v<PeerIdentity>);

Connection& recordOf(TimerNode& timer) {
    return *reinterpret_cast<Connection*>(&timer);
}
ConnectionPool& poolOf(Loop& loop) {
    return ioThreadOf(loop).connections;
}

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

// ---- Records and slots --------------------------------------------------------------

constexpr std::size_t kBlockSize = 256;

// A free record is linked to the next through its timer's place: it is in no list.
Connection* takeRecord(ConnectionPool& pool) {
    if (pool.free == nullptr) {
        auto block = std::make_unique<Connection[]>(kBlockSize);
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            block[i].timer.next = pool.free != nullptr ? &pool.free->timer : nullptr;
            pool.free = &block[i];
        }
        pool.blocks.push_back(std::move(block));
    }
    Connection* record = pool.free;
    pool.free = record->timer.next != nullptr ? &recordOf(*record->timer.next) : nullptr;
    *record = Connection{};
    return record;
}

RequestSlot& takeSlot(ConnectionPool& pool, Connection& connection) {
    if (connection.slot != nullptr) {
        return *connection.slot;
    }
    std::unique_ptr<RequestSlot> slot;
    if (!pool.spareSlots.empty()) {
        slot = std::move(pool.spareSlots.back());
        pool.spareSlots.pop_back();
    } else {
        slot = std::make_unique<RequestSlot>();
    }
    pool.slotsHeld.store(pool.slotsHeld.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    slot->state.connection = &connection.shared;
    slot->context.state = &slot->state;
    connection.slot = slot.release();
    return *connection.slot;
}

void trim(std::string& text) {
    if (text.capacity() > kIdleBufferCapacity) {
        text.clear();
        text.shrink_to_fit();
    }
}

// What one request needed goes back to the spares, without what one large request grew.
void releaseSlot(ConnectionPool& pool, Connection& connection) {
    std::unique_ptr<RequestSlot> slot(std::exchange(connection.slot, nullptr));
    if (!slot) {
        return;
    }
    pool.slotsHeld.store(pool.slotsHeld.load(std::memory_order_relaxed) - 1,
                         std::memory_order_relaxed);
    slot->task.reset();
    slot->parser.reset();
    slot->arena.release();
    slot->input.clear();
    slot->unfed = false;
    slot->interim = false;
    slot->refused = false;
    slot->sent = 0;
    for (std::string* text :
         {&slot->input, &slot->state.body, &slot->state.scratch, &slot->state.answerHeaders,
          &slot->state.accessLine, &slot->head, &slot->decodedPath}) {
        trim(*text);
    }
    if (pool.spareSlots.size() < kSpareSlots) {
        try {
            pool.spareSlots.push_back(std::move(slot));
        } catch (const std::bad_alloc&) {
        }
    }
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
    connection.timer.next = pool.free != nullptr ? &pool.free->timer : nullptr;
    pool.free = &connection;
}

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

// ---- The target ------------------------------------------------------------------------

bool startsWithScheme(std::string_view target) {
    const auto hasPrefix = [target](std::string_view prefix) {
        return target.size() >= prefix.size() &&
               boost::beast::iequals(target.substr(0, prefix.size()), prefix);
    };
    return hasPrefix("http://") || hasPrefix("https://");
}

// Splits the target into origin (absolute URLs only), path and query; the path is
// percent-decoded into `decoded` when it holds an escape. False on a malformed escape.
bool readTarget(Context& context, std::string& decoded) {
    std::string_view rest = context.target;
    if (startsWithScheme(rest)) {
        const std::size_t authority = rest.find("://") + 3;
        const std::size_t pathAt = std::min(rest.find_first_of("/?", authority), rest.size());
        context.state->origin = rest.substr(0, pathAt);
        rest.remove_prefix(pathAt);
    }
    const std::size_t mark = rest.find('?');
    std::string_view path = rest.substr(0, mark);
    context.query = mark == std::string_view::npos ? std::string_view{} : rest.substr(mark + 1);
    if (path.empty() && !context.state->origin.empty()) {
        path = "/";
    }
    if (path.find('%') == std::string_view::npos) {
        context.path = path;
        return true;
    }
    if (!percentDecode(path, decoded)) {
        return false;
    }
    context.path = decoded;
    return true;
}

std::string refusal(const error_code& error) {
    const bool tooLarge = error == http::error::header_limit;
    std::string text = tooLarge
                           ? "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 35\r\n"
                           : "HTTP/1.1 400 Bad Request\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 15\r\n";
    text.append("Date: ").append(httpDate()).append("\r\nConnection: close\r\n\r\n");
    text.append(tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
    return text;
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
    slot.head = refusal(error);
    slot.withBody = false;
    slot.interim = false;
    slot.refused = true;
    slot.state.keepAlive = false;
    startWriting(loop, connection);
}

void sendContinue(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    slot.head.assign(kContinue);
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
    slot.state.keepAlive = parser.keepsConnection() && !ioThreadOf(loop).draining;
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

void openConnection(IoThread& thread, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t peerSize) {
    Connection* connection = nullptr;
    try {
        connection = takeRecord(thread.connections);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        thread.connections.open.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    connection->fd = fd;
    connection->server = &server;
    connection->shared.errFd = server.state->streams.err;
    setPeer(*connection, server, peer, peerSize);
    if (server.peerIdentity) keepIdentity(*connection, peerIdentity(fd, peer, peerSize));
    connection->phase = Phase::AwaitingHead;
    setLimit(thread.loop, *connection, TimerKind::Header);
    checkStage(*connection);
    // The request mostly comes with the handshake's last packet: it is read now, and
    // the socket joins the epoll set only if the connection is still open after.
    connection->readable = true;
    handle(thread.loop, *connection);
    if (connection->phase == Phase::Closed) return;
    // Both directions, edge-triggered, for the connection's whole life: no epoll_ctl
    // after this one. Bytes that came since the last read are reported by it.
    if (!watch(thread.loop, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, connection,
               kConnectionKind) &&
        !isWaiting(*connection)) {
        closeConnection(thread.loop, *connection);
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

bool revisitConnections(IoThread& thread) {
    std::vector<ConnectionPool::Revisit> revisit;
    revisit.swap(thread.connections.revisit);
    for (const ConnectionPool::Revisit& entry : revisit) {
        if (entry.connection->fd == entry.fd && isReading(entry.connection->phase)) {
            handle(thread.loop, *entry.connection);
        }
    }
    return !thread.connections.revisit.empty();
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

void closeAll(IoThread& thread) {
    for (const auto& block : thread.connections.blocks) {
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            Connection& connection = block[i];
            if (connection.phase == Phase::Closed || connection.fd < 0) continue;
            // The mailbox is closed: no letter can name a waiting request any more.
            if (connection.slot != nullptr) connection.slot->task.reset();
            closeConnection(thread.loop, connection);
        }
    }
}

void endKeepAlive(IoThread& thread) {
    for (const auto& block : thread.connections.blocks) {
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            Connection& connection = block[i];
            switch (connection.phase) {
                case Phase::AwaitingHead:
                case Phase::Idle:
                    closeConnection(thread.loop, connection);
                    break;
                case Phase::Handling:
                case Phase::Writing:
                    // Read with keep-alive before the stop: it ends after this answer,
                    // or after the next one's when that was already read behind it.
                    if (connection.slot->input.empty()) connection.slot->state.keepAlive = false;
                    break;
                case Phase::Reading:  // startHandling sees the stop
                case Phase::Lingering:
                case Phase::Closed:
                    break;
            }
        }
    }
}

std::size_t connectionsLeft(const IoThread& thread, bool withLingering) {
    std::size_t open = 0;
    for (const auto& block : thread.connections.blocks) {
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            const Phase phase = block[i].phase;
            open += phase != Phase::Closed && (withLingering || phase != Phase::Lingering);
        }
    }
    return open;
}

}  // namespace murla

// A connection's life, stage by stage; each function below sets the stage and the time
// limit together, and the loop's events come in at the bottom of the file.
//
//   openConnection    accepted: the first head's limit runs from the accept; read at once
//   handle            a step, then the reads while the connection is reading; a failure
//                     (no memory) ends this connection alone
//   readRequests      reads and parses while the socket has bytes, a bounded number of
//                     reads per turn
//   passEmptyLine     an empty line between requests starts none: still idle
//   startHead         a request's first bytes: a slot, a parser, the head's limit
//   parseRequest      parses what came: a whole request, the 100, more to wait for, or a
//                     refusal
//   awaitBody         the head is read and its body is not: the body's limit, once
//   sendContinue      the client waits for the 100 before it sends the body
//   startHandling     the request is whole: its handler runs, under no limit
//   parkConnection    its handler parked it: the slot goes back, the park's limit runs
//   answerParked      the park ended: a slot again, the parker's answer, startWriting
//   startWriting      an answer goes out; the limit between writes while the socket is full
//   writeAnswer       writes what is left of it, and waits for the socket when it is full
//   answerWritten     then the body after a 100, the next request, awaitNextRequest, or
//                     the end: lingerClose, or at once when no reset could cut the answer
//   awaitNextRequest  idle between requests: no slot, the keep-alive limit
//   refuse            a request that cannot be served: its refusal, then lingerClose
//   lingerClose       half-closed: readAndDrop reads the client's bytes, for a while
//   closeConnection   the record is free again
//
// What a connection holds in each: a request slot exactly while a request is open
// (Reading, Handling, Writing), a parser in it all that time, no timer while its
// handler runs, and a waiting request's connection stays open until it resumes.
// Whether it stays open after an answer is settleKeepAlive's alone.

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
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "server/http/access_log.h"
#include "server/http/answer.h"
#include "server/http/connection_pool.h"
#include "server/http/request.h"
#include "server/http/request_target.h"
#include "server/http/server_state.h"
#include "server/net/client_address.h"
#include "system/invariant.h"

namespace murla {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

// The head may take its limit and one read more while it is read.
constexpr std::size_t kReadSlack = kReadBufferSize;
constexpr std::uint32_t kLingerLimit = 4 << 20;
constexpr std::chrono::milliseconds kLingerTime{2000};
// Reads in a row for one connection before the others get their turn, and requests
// answered: one read of pipelined requests holds hundreds of them.
constexpr int kReadsPerTurn = 16;
constexpr int kRequestsPerTurn = 16;

enum class Parsed : std::uint8_t { NeedMore, Request, Interim, Refused };

bool isReading(Stage stage) {
    return stage == Stage::AwaitingHead || stage == Stage::Idle || stage == Stage::Reading;
}

// What each stage holds, checked at every transition.
void checkStage(const Connection& connection) {
    const bool open = connection.stage == Stage::Reading || connection.stage == Stage::Handling ||
                      connection.stage == Stage::Writing;
    MURLA_ASSERT((connection.slot != nullptr) == open);
    MURLA_ASSERT(connection.slot == nullptr || connection.slot->parser.has_value());
    MURLA_ASSERT(connection.stage != Stage::Handling || !isArmed(connection.timer));
    MURLA_ASSERT(isArmed(connection.timer) == (connection.limit != TimerKind::None));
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
        case TimerKind::Park:  // the park's own, armed by parkConnection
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
    if (connection.slot != nullptr) writePendingLine(*connection.server, connection.slot->state);
}

// ---- Keep-alive -------------------------------------------------------------------------

// Whether the connection stays open after the request's answer, set here alone: when
// the request is whole (as it asks), when it is refused, and when an orderly stop
// reaches it. A stop in progress makes every request its connection's last.
void settleKeepAlive(Loop& loop, RequestSlot& slot, bool wanted) {
    slot.state.keepAlive = wanted && poolOf(loop).drain == Drain::None;
}

// ---- The end --------------------------------------------------------------------------

}  // namespace

// Close sends the FIN, and takes the socket out of the epoll set.
void closeConnection(Loop& loop, Connection& connection) {
    MURLA_ASSERT(connection.slot == nullptr || !connection.slot->task.valid() ||
                 connection.slot->task.done());
    ConnectionPool& pool = poolOf(loop);
    clearLimit(connection);
    writePendingLine(connection);
    releaseSlot(pool, connection);
    if (connection.stage == Stage::Parked && pool.parked.erase(&connection) > 0) countParked(-1);
    ::close(connection.fd);
    pool.open.fetch_sub(1, std::memory_order_relaxed);
    connection.fd = -1;
    connection.stage = Stage::Closed;
    checkStage(connection);
    freeRecord(pool, connection);
}

namespace {

// A lingering client's bytes are read and dropped until its end, an error or the limit.
void readAndDrop(Loop& loop, Connection& connection) {
    while (connection.readable) {
        const ssize_t n = ::read(connection.fd, poolOf(loop).readBuffer.data(), kReadBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            connection.readable = false;
            return;
        }
        if (n <= 0 || (connection.dropped += static_cast<std::uint32_t>(n)) >= kLingerLimit) {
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
    connection.stage = Stage::Lingering;
    connection.dropped = 0;
    setLimit(loop, connection, TimerKind::Linger);
    checkStage(connection);
    readAndDrop(loop, connection);
}

// A reset comes of client bytes left unread, or arriving after the close, and a client's
// system may drop on it what it has received and not yet handed on: what is known to
// have come after the request lingers at once; otherwise one question decides, whether
// the client's system has acknowledged all of the answer (SIOCOUTQ counts the bytes
// sent and not yet acknowledged as well as those unsent). Only then is it reasonably
// certain that the client has the answer, and the connection closes at once.
bool mayResetAnswer(const Connection& connection) {
    if (connection.readable || !connection.slot->input.empty()) return true;
    int unacknowledged = 0;
    return ::ioctl(connection.fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged > 0;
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
        connection.shared.hostSize = connection.peerSize;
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
    // The host the access log names when no trusted proxy names another: a view into
    // the text kept, or empty.
    const std::string_view kept(connection.peer.data(), size);
    if (const std::string_view host = clientAddress({}, {}, kept, false); !host.empty()) {
        connection.shared.hostAt = static_cast<std::uint8_t>(host.data() - kept.data());
        connection.shared.hostSize = static_cast<std::uint8_t>(host.size());
    }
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
    connection.stage = Stage::Writing;
    clearLimit(connection);
    connection.slot->sent = 0;
    checkStage(connection);
    writeAnswer(loop, connection);
}

int refusalStatus(const RequestSlot& slot, const error_code& error) {
    if (error == http::error::header_limit) return 431;
    if (error == http::error::body_limit) return 413;
    if (error == http::error::bad_transfer_encoding && slot.parser && slot.parser->otherCoding) {
        return 501;
    }
    return 400;
}

void refuse(Loop& loop, Connection& connection, const error_code& error) {
    RequestSlot& slot = *connection.slot;
    slot.head = refusal(refusalStatus(slot, error));
    slot.withBody = false;
    slot.interim = false;
    slot.refused = true;
    settleKeepAlive(loop, slot, false);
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
    slot.parser->body_limit(kBodyLimit);
    slot.state.requestBody.clear();
    if (const std::size_t kept = connection.server->state->bodyKept; kept > 0) {
        slot.parser->keepBody(&slot.state.requestBody, kept);
    }
    slot.headBytes = 0;
    // What came of an empty line before the request is the parser's to judge with it.
    if (connection.emptyLine == EmptyLine::Passed) {
        slot.parser->emptyLinePassed();
    } else if (connection.emptyLine == EmptyLine::Begun && slot.input.empty()) {
        slot.input.assign("\r");
    }
    connection.emptyLine = EmptyLine::None;
    if (connection.stage != Stage::AwaitingHead) {
        setLimit(loop, connection, TimerKind::Header);
    }
    connection.stage = Stage::Reading;
    checkStage(connection);
}

// Bytes that came while no request is open: true when they are all of (or the first
// byte of) the one empty line a client may send between requests, which starts none.
bool passEmptyLine(Connection& connection, std::string_view data) {
    const bool begun = connection.emptyLine == EmptyLine::Begun;
    if (connection.emptyLine == EmptyLine::Passed) return false;
    if (!begun && data == "\r") {
        connection.emptyLine = EmptyLine::Begun;
        return true;
    }
    if (data == "\n" || (!begun && data == "\r\n")) {
        connection.emptyLine = EmptyLine::Passed;
        return true;
    }
    return false;
}

// The head is read and the body is not: the body as a whole has the limit, so that one
// sent a byte at a time cannot hold the connection for ever.
void awaitBody(Loop& loop, Connection& connection) {
    setLimit(loop, connection, TimerKind::Body);
    checkStage(connection);
}

// The head has just come whole: its limit is checked (`error` when it is over), and a
// body it announces is awaited. Interim when its client waits for the 100 first.
Parsed finishHead(Loop& loop, Connection& connection, error_code& error) {
    RequestParser& parser = *connection.slot->parser;
    // Beast bounds the request line and the fields each on their own; the limit is for
    // the whole head.
    if (connection.slot->headBytes > kHeaderLimit) {
        error = http::error::header_limit;
        return Parsed::Refused;
    }
    parser.eager(true);
    if (parser.is_done()) return Parsed::Request;
    awaitBody(loop, connection);
    // The head completes once per request: one interim answer at most.
    return expectsContinue(parser) ? Parsed::Interim : Parsed::NeedMore;
}

// All that came is parsed and the request is not whole: it waits for its next bytes.
Parsed awaitMore(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    // What a request may leave waiting for its next bytes: a head in parts (Beast stops
    // it at the head limit), or one chunk-size line or the trailers.
    const std::size_t limit =
        slot.parser->is_header_done() ? kChunkLineLimit : std::size_t{kHeaderLimit} + kReadSlack;
    if (slot.input.size() > limit || slot.parser->isStuck(slot.input)) {
        refuse(loop, connection, http::error::buffer_overflow);
        return Parsed::Refused;
    }
    return Parsed::NeedMore;
}

// Parses what has come so far: `fresh` after whatever an earlier read left unparsed.
Parsed parseRequest(Loop& loop, Connection& connection, std::string_view fresh) {
    RequestSlot& slot = *connection.slot;
    RequestParser& parser = *slot.parser;
    const bool fromInput = !slot.input.empty();
    if (fromInput) {
        slot.input.append(fresh);
    }
    const std::string_view data = fromInput ? std::string_view(slot.input) : fresh;
    std::size_t used = 0;
    while (used < data.size()) {
        const bool headDone = parser.is_header_done();
        error_code error;
        const std::size_t consumed = parser.parse(data.substr(used), error);
        used += consumed;
        if (!headDone) {
            slot.headBytes += consumed;
        }
        if (error == http::error::need_more || (!error && consumed == 0 && !parser.is_done())) {
            break;
        }
        if (!error && !headDone && parser.is_header_done() &&
            finishHead(loop, connection, error) == Parsed::Interim) {
            keepUnparsed(slot, data, used, fromInput);
            return Parsed::Interim;
        }
        if (error) {
            refuse(loop, connection, error);
            return Parsed::Refused;
        }
        if (parser.is_done()) {
            keepUnparsed(slot, data, used, fromInput);
            return Parsed::Request;
        }
    }
    keepUnparsed(slot, data, used, fromInput);
    return awaitMore(loop, connection);
}

// ---- Handling ---------------------------------------------------------------------------

void parkConnection(Loop& loop, Connection& connection);

// The handler ended: its answer goes out, or its request is parked.
void finishHandling(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    if (slot.task.failure()) {
        // A failure beyond the recovery's reach (no memory): this connection ends alone.
        closeConnection(loop, connection);
        return;
    }
    slot.task.reset();
    if (slot.state.park.answer != nullptr) {
        parkConnection(loop, connection);
        return;
    }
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
    settleKeepAlive(loop, slot, parser.keepsConnection());
    if (!readTarget(context, slot.decodedPath)) {
        refuse(loop, connection, {});
        return;
    }
    clearLimit(connection);
    slot.task = driveRequest(*connection.server, context, slot.head, slot.withBody);
    connection.stage = Stage::Handling;
    checkStage(connection);
    runTask(loop, connection);
}

// ---- Parked ---------------------------------------------------------------------------------

// What a parked connection keeps of the bytes its client sends meanwhile (its next
// requests, pipelined): more is a client to close.
constexpr std::size_t kParkedInputLimit = 64 * 1024;

// The request keeps only what its answer and its log line need; the slot goes back.
void parkConnection(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    const ParkOrder order = slot.state.park;
    ConnectionPool& pool = poolOf(loop);
    ParkedRequest& request = pool.parked[&connection];
    request = ParkedRequest{.channel = order.channel,
                            .cookie = order.cookie,
                            .answer = order.answer,
                            .start = order.start,
                            .route = order.route,
                            .client = std::string(clientOf(slot.context)),
                            .method = std::string(slot.context.method),
                            .path = std::string(slot.context.path),
                            .input = std::move(slot.input),
                            .version = slot.state.version,
                            .keepAlive = slot.state.keepAlive};
    countParked(1);
    releaseSlot(pool, connection);
    connection.stage = Stage::Parked;
    armTimer(loop, connection.timer, order.limit);
    connection.limit = TimerKind::Park;
    checkStage(connection);
}

// While parked, the client's next bytes are kept for its next request; its end (or too
// much) closes the connection, and its parked request goes with it.
void readParked(Loop& loop, Connection& connection) {
    ConnectionPool& pool = poolOf(loop);
    ParkedRequest& request = pool.parked.at(&connection);
    while (connection.readable) {
        const ssize_t n = ::read(connection.fd, pool.readBuffer.data(), kReadBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            connection.readable = false;
            return;
        }
        if (n <= 0 || request.input.size() + static_cast<std::size_t>(n) > kParkedInputLimit) {
            closeConnection(loop, connection);
            return;
        }
        request.input.append(pool.readBuffer.data(), static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < kReadBufferSize && !connection.hungUp) {
            connection.readable = false;
        }
    }
}

// The parked request's answer, as its handler would have written it, with its access-log
// line timed from its chain's start.
void writeParkedAnswer(Loop& loop, Connection& connection, ParkedRequest& request, ParkEnd why) {
    RequestSlot& slot = takeSlot(poolOf(loop), connection);
    slot.parser.emplace(std::pmr::polymorphic_allocator<char>(&slot.arena));
    slot.input = std::move(request.input);
    slot.decodedPath = std::move(request.path);
    slot.parkedMethod = std::move(request.method);
    Context& context = slot.context;
    resetContext(context);
    context.method = slot.parkedMethod;
    context.target = slot.decodedPath;
    context.path = slot.decodedPath;
    context.peer = std::string_view(connection.peer.data(), connection.peerSize);
    context.peerIdentity = identityOf(connection);
    slot.state.version = request.version;
    settleKeepAlive(loop, slot, request.keepAlive);
    connection.stage = Stage::Handling;
    checkStage(connection);
    request.answer(request.channel, request.cookie, why, context);
    const auto end = std::chrono::system_clock::now();
    slot.state.chainEnd = std::chrono::system_clock::to_time_t(end);
    logAccessAs(*connection.server, context, request.route, request.start, end, request.client);
    slot.withBody = finishAnswer(context, slot.head);
    startWriting(loop, connection);
}

// ---- After an answer ----------------------------------------------------------------------

void awaitNextRequest(Loop& loop, Connection& connection) {
    releaseSlot(poolOf(loop), connection);
    connection.stage = Stage::Idle;
    setLimit(loop, connection, TimerKind::KeepAlive);
    checkStage(connection);
}

// The 100 went out: the body it asked for comes next, perhaps already read.
void continueBody(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    slot.interim = false;
    slot.unfed = !slot.input.empty();
    connection.stage = Stage::Reading;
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
    if (slot.input.empty() || passEmptyLine(connection, slot.input)) {
        awaitNextRequest(loop, connection);
        return;
    }
    // The next request's bytes were already waiting.
    slot.unfed = true;
    startHead(loop, connection);
}

// ---- Driving ----------------------------------------------------------------------------

// Reads and answers requests while the socket has bytes, for a bounded number of reads
// and requests; what is left is the loop's to continue on its next turn.
void readRequests(Loop& loop, Connection& connection) {
    int reads = 0;
    int requests = 0;
    while (isReading(connection.stage)) {
        Parsed parsed = Parsed::NeedMore;
        const bool unfed = connection.slot != nullptr && connection.slot->unfed;
        if ((unfed || connection.readable) &&
            (requests >= kRequestsPerTurn || (!unfed && reads >= kReadsPerTurn))) {
            poolOf(loop).revisit.push_back({&connection, connection.fd});
            return;
        }
        if (unfed) {
            connection.slot->unfed = false;
            parsed = parseRequest(loop, connection, {});
        } else if (connection.readable) {
            ++reads;
            const ssize_t n = ::read(connection.fd, poolOf(loop).readBuffer.data(), kReadBufferSize);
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
            const std::string_view fresh(poolOf(loop).readBuffer.data(),
                                         static_cast<std::size_t>(n));
            if (connection.stage != Stage::Reading) {
                if (passEmptyLine(connection, fresh)) continue;
                startHead(loop, connection);
            }
            parsed = parseRequest(loop, connection, fresh);
        } else {
            return;
        }
        if (parsed == Parsed::Request) {
            ++requests;
            startHandling(loop, connection);
        } else if (parsed == Parsed::Interim) {
            sendContinue(loop, connection);
        }
    }
}

// Its handler waits for work done elsewhere: only its resumption may close it.
bool isWaiting(const Connection& connection) {
    return connection.stage == Stage::Handling && connection.slot != nullptr &&
           connection.slot->task.valid() && !connection.slot->task.done();
}

// Takes `step` (if any), then reads on while the connection is reading.
void advanceConnection(Loop& loop, Connection& connection,
                       void (*step)(Loop&, Connection&) = nullptr) {
    try {
        if (step != nullptr) step(loop, connection);
        if (isReading(connection.stage)) {
            readRequests(loop, connection);
        }
    } catch (...) {
        // No memory for a buffer or a task: this connection ends alone. One whose task
        // still waits is left to the loop's end, since its resumption would find it gone.
        if (connection.stage != Stage::Closed && !isWaiting(connection)) {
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
        dropConnection(loop, fd);
        return;
    }
    connection->fd = fd;
    connection->server = &server;
    connection->shared.errFd = server.state->streams.err;
    setPeer(*connection, server, peer, peerSize);
    if (server.peerIdentity) keepIdentity(*connection, peerIdentity(fd, peer, peerSize));
    connection->stage = Stage::AwaitingHead;
    setLimit(loop, *connection, TimerKind::Header);
    checkStage(*connection);
    // The request mostly comes with the handshake's last packet: it is read now, and
    // the socket joins the epoll set only if the connection is still open after.
    connection->readable = true;
    advanceConnection(loop, *connection);
    if (connection->stage == Stage::Closed) return;
    // Both directions, edge-triggered, for the connection's whole life: no epoll_ctl
    // after this one. Bytes that came since the last read are reported by it.
    if (!watch(loop, fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, connection, kConnectionKind) &&
        !isWaiting(*connection)) {
        closeConnection(loop, *connection);
    }
}

void dropConnection(Loop& loop, int fd) {
    ::close(fd);
    poolOf(loop).open.fetch_sub(1, std::memory_order_relaxed);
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
    switch (connection.stage) {
        case Stage::AwaitingHead:
        case Stage::Idle:
        case Stage::Reading:
            advanceConnection(loop, connection);
            break;
        case Stage::Writing:
            if (connection.writable) advanceConnection(loop, connection, writeAnswer);
            break;
        case Stage::Lingering:
            readAndDrop(loop, connection);
            break;
        case Stage::Parked:
            readParked(loop, connection);
            break;
        case Stage::Handling:
        case Stage::Closed:
            break;
    }
}

bool revisitConnections(Loop& loop) {
    ConnectionPool& pool = poolOf(loop);
    std::vector<ConnectionPool::Revisit> revisit;
    revisit.swap(pool.revisit);
    for (const ConnectionPool::Revisit& entry : revisit) {
        if (entry.connection->fd == entry.fd && isReading(entry.connection->stage)) {
            advanceConnection(loop, *entry.connection);
        }
    }
    return !pool.revisit.empty();
}

void onConnectionResumed(Loop& loop, void* target) {
    Connection& connection = *static_cast<Connection*>(target);
    if (connection.stage == Stage::Handling && connection.slot != nullptr &&
        connection.slot->task.valid() && connection.slot->task.done()) {
        advanceConnection(loop, connection, finishHandling);
    }
}

// Whatever the limit, its end closes the connection without an answer or a log line;
// its kind says which wait was too long.
void onConnectionExpired(Loop& loop, TimerNode& timer) {
    Connection& connection = recordOf(timer);
    switch (std::exchange(connection.limit, TimerKind::None)) {
        case TimerKind::Header:  // a head that did not come whole in time
            MURLA_ASSERT(connection.stage == Stage::AwaitingHead ||
                         connection.stage == Stage::Reading);
            break;
        case TimerKind::KeepAlive:  // no next request
            MURLA_ASSERT(connection.stage == Stage::Idle);
            break;
        case TimerKind::Body:  // a body that stopped coming
            MURLA_ASSERT(connection.stage == Stage::Reading);
            break;
        case TimerKind::Send:  // a client that stopped reading its answer
            MURLA_ASSERT(connection.stage == Stage::Writing);
            break;
        case TimerKind::Linger:  // a client that kept sending after the last answer
            MURLA_ASSERT(connection.stage == Stage::Lingering);
            break;
        case TimerKind::Park:  // the park's limit: answered, not closed
            MURLA_ASSERT(connection.stage == Stage::Parked);
            answerParked(loop, connection, ParkEnd::TimeLimit);
            return;
        case TimerKind::None:
            MURLA_ASSERT(false);
            return;
    }
    if (connection.stage != Stage::Handling) {
        closeConnection(loop, connection);
    }
}

void endKeepAlive(Loop& loop, Connection& connection) {
    switch (connection.stage) {
        case Stage::AwaitingHead:
            // Accepted before the stop, its first request may be in the socket already or
            // on its way: closed now, the client would see a reset or no answer. It is
            // read and answered as the connection's last, within the first head's limit.
            break;
        case Stage::Idle:
            closeConnection(loop, connection);
            break;
        case Stage::Handling:
        case Stage::Writing:
            // Read with keep-alive before the stop: it ends after this answer, or after
            // the next one's when that was already read behind it.
            if (connection.slot->input.empty()) settleKeepAlive(loop, *connection.slot, false);
            break;
        case Stage::Parked:  // answered at once, its connection's last
            answerParked(loop, connection, ParkEnd::Stop);
            break;
        case Stage::Reading:  // startHandling sees the stop
        case Stage::Lingering:
        case Stage::Closed:
            break;
    }
}

void answerParked(Loop& loop, Connection& connection, ParkEnd why) {
    ConnectionPool& pool = poolOf(loop);
    const auto found = pool.parked.find(&connection);
    MURLA_ASSERT(connection.stage == Stage::Parked && found != pool.parked.end());
    ParkedRequest request = std::move(found->second);
    pool.parked.erase(found);
    countParked(-1);
    clearLimit(connection);
    try {
        writeParkedAnswer(loop, connection, request, why);
    } catch (...) {
        // No memory for the slot or the answer: this connection ends alone.
        if (connection.stage != Stage::Closed) closeConnection(loop, connection);
        return;
    }
    // The requests the client sent behind it, already read, come next.
    advanceConnection(loop, connection);
}

void abandonConnection(Loop& loop, Connection& connection) {
    if (connection.stage == Stage::Closed || connection.fd < 0) return;
    // The mailbox is closed: no letter can name a waiting request any more.
    if (connection.slot != nullptr) connection.slot->task.reset();
    closeConnection(loop, connection);
}

}  // namespace murla

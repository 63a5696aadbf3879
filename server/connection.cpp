#include "server/connection.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "server/answer.h"
#include "server/client_address.h"
#include "server/request.h"
#include "server/routing.h"
#include "server/server_state.h"

namespace murla {

thread_local Connection* drivenConnection = nullptr;

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;

// The head may take its limit and one read more while it is read.
constexpr std::size_t kReadSlack = kReadBufferSize;
constexpr std::size_t kIdleBufferCapacity = 4096;
constexpr std::uint32_t kDrainLimit = 4 << 20;
constexpr std::size_t kSpareSlots = 16;
// Reads in a row for one connection before the others get their turn.
constexpr int kReadsPerTurn = 16;

enum class Fed : std::uint8_t { NeedMore, Request, Left };

// ---- Records ------------------------------------------------------------------------

constexpr std::size_t kBlockSize = 256;

Connection* takeRecord(Loop& loop) {
    if (loop.free == nullptr) {
        auto block = std::make_unique<Connection[]>(kBlockSize);
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            block[i].next = loop.free;
            loop.free = &block[i];
        }
        loop.blocks.push_back(std::move(block));
    }
    Connection* record = loop.free;
    loop.free = record->next;
    *record = Connection{};
    return record;
}

RequestSlot& takeSlot(Loop& loop, Connection& connection) {
    if (connection.slot != nullptr) {
        return *connection.slot;
    }
    std::unique_ptr<RequestSlot> slot;
    if (!loop.spareSlots.empty()) {
        slot = std::move(loop.spareSlots.back());
        loop.spareSlots.pop_back();
    } else {
        slot = std::make_unique<RequestSlot>();
    }
    loop.slotsHeld.store(loop.slotsHeld.load(std::memory_order_relaxed) + 1,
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
void releaseSlot(Loop& loop, Connection& connection) {
    std::unique_ptr<RequestSlot> slot(std::exchange(connection.slot, nullptr));
    if (!slot) {
        return;
    }
    loop.slotsHeld.store(loop.slotsHeld.load(std::memory_order_relaxed) - 1,
                         std::memory_order_relaxed);
    slot->task.reset();
    slot->parser.reset();
    slot->arena.release();
    slot->input.clear();
    slot->sent = 0;
    for (std::string* text : {&slot->input, &slot->state.body, &slot->state.scratch,
                              &slot->state.answerHeaders, &slot->head, &slot->decodedPath}) {
        trim(*text);
    }
    if (loop.spareSlots.size() < kSpareSlots) {
        try {
            loop.spareSlots.push_back(std::move(slot));
        } catch (const std::bad_alloc&) {
        }
    }
}

// Close sends the FIN, and takes the socket out of the epoll set.
void closeConnection(Loop& loop, Connection& connection) {
    disarmTimer(loop, connection);
    releaseSlot(loop, connection);
    ::close(connection.fd);
    connection.fd = -1;
    connection.phase = Phase::Closed;
    connection.next = loop.free;
    loop.free = &connection;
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

// ---- Reading the request ----------------------------------------------------------------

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

bool sendNow(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void drain(Loop& loop, Connection& connection);

// After a refusal the client may still be sending; closing with unread bytes would
// reset the connection and could destroy the answer before it is read. So the rest
// is read and dropped, for a while and up to a limit, before the close.
void refuse(Loop& loop, Connection& connection, const error_code& error) {
    sendNow(connection.fd, refusal(error));
    ::shutdown(connection.fd, SHUT_WR);
    releaseSlot(loop, connection);
    connection.phase = Phase::Draining;
    connection.drained = 0;
    armTimer(loop, connection, TimerKind::Drain);
    drain(loop, connection);
}

void drain(Loop& loop, Connection& connection) {
    while (connection.readable) {
        const ssize_t n = ::read(connection.fd, loop.readBuffer.get(), kReadBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            connection.readable = false;
            return;
        }
        if (n <= 0 || (connection.drained += static_cast<std::uint32_t>(n)) >= kDrainLimit) {
            closeConnection(loop, connection);
            return;
        }
    }
}

// The bytes `data` holds after `used` stay for the next parse.
void keepUnparsed(RequestSlot& slot, std::string_view data, std::size_t used, bool fromInput) {
    if (fromInput) {
        slot.input.erase(0, used);
    } else {
        slot.input.assign(data.substr(used));
    }
}

// A new request's parser; its first bytes start the head's limit on a kept connection.
void startRequest(Loop& loop, Connection& connection, RequestSlot& slot) {
    slot.parser.emplace(std::pmr::polymorphic_allocator<char>(&slot.arena));
    slot.parser->header_limit(kHeaderLimit);
    slot.parser->body_limit(boost::none);
    slot.headBytes = 0;
    if (connection.timer == TimerKind::KeepAlive) {
        armTimer(loop, connection, TimerKind::Header);
    }
}

// Parses what has come so far: `fresh` after whatever an earlier read left unparsed.
Fed feed(Loop& loop, Connection& connection, std::string_view fresh) {
    RequestSlot& slot = takeSlot(loop, connection);
    const bool fromInput = !slot.input.empty();
    if (fromInput) {
        slot.input.append(fresh);
    }
    const std::string_view data = fromInput ? std::string_view(slot.input) : fresh;
    std::size_t used = 0;
    while (used < data.size()) {
        if (!slot.parser) {
            startRequest(loop, connection, slot);
        }
        RequestParser& parser = *slot.parser;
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
        if (!error && !headDone && parser.is_header_done()) {
            // Beast bounds the request line and the fields each on their own; the
            // limit is for the whole head.
            if (slot.headBytes > kHeaderLimit) {
                error = http::error::header_limit;
            } else {
                disarmTimer(loop, connection);
                parser.eager(true);
                // The head completes once per request: one interim answer at most.
                if (!parser.is_done() && expectsContinue(parser)) {
                    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                    if (!sendNow(connection.fd, kContinue)) {
                        closeConnection(loop, connection);
                        return Fed::Left;
                    }
                }
            }
        }
        if (error) {
            refuse(loop, connection, error);
            return Fed::Left;
        }
        if (parser.is_done()) {
            keepUnparsed(slot, data, used, fromInput);
            return Fed::Request;
        }
    }
    keepUnparsed(slot, data, used, fromInput);
    // What a request may leave waiting for its next bytes: a head in parts (Beast stops
    // it at the head limit), or one chunk-size line or the trailers.
    const std::size_t limit = slot.parser && slot.parser->is_header_done()
                                  ? kChunkLineLimit
                                  : std::size_t{kHeaderLimit} + kReadSlack;
    if (slot.input.size() > limit || (slot.parser && slot.parser->isStuck(slot.input))) {
        refuse(loop, connection, http::error::buffer_overflow);
        return Fed::Left;
    }
    return Fed::NeedMore;
}

// ---- Answering --------------------------------------------------------------------------

void answered(Loop& loop, Connection& connection);

void writeAnswer(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    const std::size_t headSize = slot.head.size();
    const std::size_t total = headSize + (slot.withBody ? slot.state.body.size() : 0);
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
            connection.phase = Phase::Writing;
            return;
        }
        if (n < 0) {
            closeConnection(loop, connection);
            return;
        }
        slot.sent += static_cast<std::size_t>(n);
    }
    answered(loop, connection);
}

// The task ended: its answer goes out.
void finishRequest(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    if (slot.task.failure()) {
        // A failure beyond the recovery's reach (no memory): this connection ends alone.
        closeConnection(loop, connection);
        return;
    }
    slot.task.reset();
    slot.sent = 0;
    writeAnswer(loop, connection);
}

void runTask(Loop& loop, Connection& connection) {
    Connection* const outer = std::exchange(drivenConnection, &connection);
    connection.slot->task.resume();
    drivenConnection = outer;
    if (connection.slot->task.done()) {
        finishRequest(loop, connection);
    }
}

void answerRequest(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    RequestParser& parser = *slot.parser;
    Context& context = slot.context;
    resetContext(context);
    context.method = parser.method;
    context.target = parser.target;
    context.peer = std::string_view(connection.peer.data(), connection.peerSize);
    slot.state.fields = &parser.fields;
    slot.state.version = parser.version;
    slot.state.keepAlive = parser.keepsConnection();
    if (!readTarget(context, slot.decodedPath)) {
        refuse(loop, connection, {});
        return;
    }
    slot.task = driveRequest(*connection.server, context, slot.head, slot.withBody);
    connection.phase = Phase::Handling;
    runTask(loop, connection);
}

void answered(Loop& loop, Connection& connection) {
    RequestSlot& slot = *connection.slot;
    if (!slot.state.keepAlive) {
        closeConnection(loop, connection);
        return;
    }
    connection.phase = Phase::Reading;
    slot.parser.reset();
    slot.arena.release();
    if (slot.input.empty()) {
        releaseSlot(loop, connection);
        armTimer(loop, connection, TimerKind::KeepAlive);
    } else {
        // The next request's bytes were already waiting: its head is timed from now.
        armTimer(loop, connection, TimerKind::Header);
    }
}

// Reads and answers requests while the socket has bytes, for a bounded number of reads;
// what is left is the loop's to continue.
void advance(Loop& loop, Connection& connection) {
    int reads = 0;
    while (connection.phase == Phase::Reading) {
        Fed fed = Fed::NeedMore;
        if (connection.slot != nullptr && connection.slot->parser == std::nullopt &&
            !connection.slot->input.empty()) {
            fed = feed(loop, connection, {});
        } else if (connection.readable) {
            if (++reads > kReadsPerTurn) {
                loop.revisit.push_back({&connection, connection.fd});
                return;
            }
            const ssize_t n = ::read(connection.fd, loop.readBuffer.get(), kReadBufferSize);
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
            fed = feed(loop, connection,
                       std::string_view(loop.readBuffer.get(), static_cast<std::size_t>(n)));
        } else {
            // Waiting for more: an idle connection keeps nothing of a request.
            if (connection.slot != nullptr && connection.slot->parser == std::nullopt &&
                connection.slot->input.empty()) {
                releaseSlot(loop, connection);
            }
            return;
        }
        if (fed == Fed::Request) {
            answerRequest(loop, connection);
        }
    }
}

// Takes `step` (if any), then reads on while the connection is reading.
void handle(Loop& loop, Connection& connection, void (*step)(Loop&, Connection&) = nullptr) {
    try {
        if (step != nullptr) step(loop, connection);
        if (connection.phase == Phase::Reading) {
            advance(loop, connection);
        }
    } catch (...) {
        // No memory for a buffer or a task: this connection ends alone. One whose task
        // still waits is left to the loop's end, since its resumption would find it gone.
        const bool waiting = connection.phase == Phase::Handling && connection.slot != nullptr &&
                             connection.slot->task.valid() && !connection.slot->task.done();
        if (connection.phase != Phase::Closed && !waiting) {
            closeConnection(loop, connection);
        }
    }
}

}  // namespace

void openConnection(Loop& loop, const Server& server, int fd, const sockaddr_storage& peer,
                    socklen_t peerSize) {
    Connection* connection = nullptr;
    try {
        connection = takeRecord(loop);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return;
    }
    connection->fd = fd;
    connection->phase = Phase::Reading;
    connection->server = &server;
    connection->shared.errFd = server.state->streams.err;
    setPeer(*connection, server, peer, peerSize);
    // Both directions, edge-triggered, for the connection's whole life: no epoll_ctl
    // after this one.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = connection;
    if (::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        closeConnection(loop, *connection);
        return;
    }
    // The first head is timed from the accept.
    armTimer(loop, *connection, TimerKind::Header);
}

void onReady(Loop& loop, Connection& connection, std::uint32_t events) {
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
        case Phase::Reading:
            handle(loop, connection);
            break;
        case Phase::Writing:
            if (connection.writable) handle(loop, connection, writeAnswer);
            break;
        case Phase::Draining:
            drain(loop, connection);
            break;
        case Phase::Handling:
        case Phase::Closed:
            break;
    }
}

void onRevisit(Loop& loop, Connection& connection) {
    if (connection.phase == Phase::Reading) {
        handle(loop, connection);
    }
}

void onResumed(Loop& loop, Connection& connection) {
    if (connection.phase == Phase::Handling && connection.slot != nullptr &&
        connection.slot->task.valid() && connection.slot->task.done()) {
        handle(loop, connection, finishRequest);
    }
}

void onExpired(Loop& loop, Connection& connection) {
    // A head or a next request that did not come in time, or a refused client that
    // kept sending: closed without an answer.
    if (connection.phase == Phase::Reading || connection.phase == Phase::Draining) {
        closeConnection(loop, connection);
    }
}

void closeAll(Loop& loop) {
    for (const auto& block : loop.blocks) {
        for (std::size_t i = 0; i < kBlockSize; ++i) {
            if (block[i].phase != Phase::Closed && block[i].fd >= 0) {
                closeConnection(loop, block[i]);
            }
        }
    }
}

}  // namespace murla

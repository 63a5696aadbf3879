#include "server/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>
#include <optional>

#include "server/answer.h"
#include "server/client_address.h"
#include "server/context_state.h"
#include "server/request.h"
#include "server/request_parser.h"
#include "server/routing.h"

namespace murla {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::beast::error_code;
using Allocator = std::pmr::polymorphic_allocator<char>;

using Parser = RequestParser;

constexpr std::size_t kIdleBufferCapacity = 4096;
// What a kept connection reads into while it waits: its buffer is all it holds then, and
// a next request's head rarely needs more; a longer one is read on by the head's read.
constexpr std::size_t kIdleReadSize = 512;
constexpr std::size_t kArenaSize = 2048;
constexpr std::size_t kDrainLimit = 4 << 20;

std::string peerText(const asio::ip::address& address, unsigned short port) {
    std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
}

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

// A client that merely went away gets no answer; one that sent what cannot be parsed does.
bool deservesRefusal(const error_code& error) {
    return error.category() == http::make_error_code(http::error::end_of_stream).category() &&
           error != http::error::end_of_stream && error != http::error::partial_message;
}

// After a refusal the client may still be sending; closing with unread bytes would
// reset the connection and could destroy the answer before it is read.
asio::awaitable<void> drainAndClose(asio::ip::tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    auto drain = [&socket]() -> asio::awaitable<void> {
        std::array<char, 4096> sink;
        std::size_t total = 0;
        while (total < kDrainLimit) {
            auto [error, n] = co_await socket.async_read_some(asio::buffer(sink),
                                                              asio::as_tuple(asio::use_awaitable));
            if (error) {
                co_return;
            }
            total += n;
        }
    };
    asio::steady_timer timer(socket.get_executor(), std::chrono::seconds(2));
    co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    socket.close(ignored);
}

// HTTP/1.0 has no interim answers: its client may not expect one.
bool expectsContinue(const RequestParser& parser) {
    const HeaderField* found = parser.fields.find("Expect");
    return parser.version == 11 && found != nullptr &&
           boost::beast::iequals(found->value, "100-continue");
}

// Ends a read that a client never completes: when the deadline passes, the socket's
// operations are cancelled and the connection closes without an answer. Shared with
// the timer's handler, which may run after the connection has ended.
//
// Arming only moves `at`: the timer is reset when the new deadline comes before the
// wait already pending, so a kept connection's requests cost no timer operation; an
// early wake-up waits again for what `at` says then.
struct Deadline {
    using Clock = asio::steady_timer::clock_type;

    explicit Deadline(asio::ip::tcp::socket& socket)
        : timer(socket.get_executor()), socket(&socket) {}

    asio::steady_timer timer;
    asio::ip::tcp::socket* socket;                    // nullptr once the connection has ended
    Clock::time_point at = Clock::time_point::max();  // max: no deadline
    int pendingWaits = 0;
};

void waitFor(const std::shared_ptr<Deadline>& deadline) {
    deadline->timer.expires_at(deadline->at);
    ++deadline->pendingWaits;
    deadline->timer.async_wait([deadline](const error_code& error) {
        --deadline->pendingWaits;
        if (error || deadline->socket == nullptr ||
            deadline->at == Deadline::Clock::time_point::max()) {
            return;
        }
        if (deadline->at <= Deadline::Clock::now()) {
            error_code ignored;
            deadline->socket->cancel(ignored);
        } else if (deadline->pendingWaits == 0) {
            waitFor(deadline);
        }
    });
}

// A limit of zero is none.
void arm(const std::shared_ptr<Deadline>& deadline, std::chrono::seconds limit) {
    if (limit.count() == 0) {
        deadline->at = Deadline::Clock::time_point::max();
        return;
    }
    deadline->at = Deadline::Clock::now() + limit;
    if (deadline->pendingWaits == 0 || deadline->timer.expiry() > deadline->at) {
        waitFor(deadline);
    }
}

void disarm(const std::shared_ptr<Deadline>& deadline) {
    deadline->at = Deadline::Clock::time_point::max();
}

// The read buffer is bounded by the head limit and one read beyond it while the head
// is read, and by kChunkLineLimit once the body begins.
constexpr std::size_t kReadSlack = 64 * 1024;

}  // namespace

asio::awaitable<void> serveConnection(const Server& server, asio::ip::tcp::socket socket,
                                      asio::ip::tcp::endpoint remote) {
    error_code error;
    // A Unix-socket peer has no address: it is as local as loopback, and is trusted as
    // a proxy when loopback is.
    const bool unixPeer = remote.data()->sa_family == AF_UNIX;
    const auto address =
        unixPeer ? asio::ip::address(asio::ip::address_v4::loopback()) : unmapped(remote.address());
    const std::string peer = unixPeer ? std::string(kUnixPeer) : peerText(address, remote.port());

    std::array<std::byte, kArenaSize> arenaBytes;
    std::pmr::monotonic_buffer_resource arena(arenaBytes.data(), arenaBytes.size());
    boost::beast::flat_buffer buffer;
    const ConnectionState connection{.peerTrusted = isTrusted(server.trustedProxies, address),
                                     .errFd = server.streams.err};
    ContextState state;
    state.connection = &connection;
    Context context;
    context.state = &state;
    context.peer = peer;
    std::string decodedPath;
    std::string head;
    std::optional<Parser> parser;
    const auto deadline = std::make_shared<Deadline>(socket);
    // The timer's handler must not reach the socket once this frame is gone.
    struct EndDeadline {
        Deadline& deadline;
        ~EndDeadline() {
            deadline.socket = nullptr;
            deadline.timer.cancel();
        }
    } endDeadline{*deadline};

    // The first head is timed from the accept; a later one from its first byte, or from
    // the end of the previous answer when its bytes were already waiting.
    arm(deadline, server.headerTimeout);
    for (bool kept = false;; kept = true) {
        if (kept && buffer.size() == 0) {
            // A read rather than a readiness wait: it costs no extra trip through the
            // reactor when the next request is already there.
            arm(deadline, server.keepAliveTimeout);
            std::size_t count = 0;
            std::tie(error, count) = co_await socket.async_read_some(
                buffer.prepare(kIdleReadSize), asio::as_tuple(asio::use_awaitable));
            if (error) {
                break;
            }
            buffer.commit(count);
        }
        if (kept) {
            arm(deadline, server.headerTimeout);
        }
        parser.emplace(Allocator(&arena));
        parser->header_limit(kHeaderLimit);
        parser->body_limit(boost::none);
        buffer.max_size(kHeaderLimit + kReadSlack);
        std::size_t headSize = 0;
        std::tie(error, headSize) = co_await http::async_read_header(
            socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
        disarm(deadline);
        // Beast bounds the request line and the fields each on their own; the limit is
        // for the whole head.
        if (!error && headSize > kHeaderLimit) {
            error = http::error::header_limit;
        }
        if (!error && !parser->is_done()) {
            buffer.max_size(std::max(buffer.size(), kChunkLineLimit));
            if (expectsContinue(*parser)) {
                constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                std::tie(error, std::ignore) = co_await asio::async_write(
                    socket, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
            }
            if (!error) {
                std::tie(error, std::ignore) = co_await http::async_read(
                    socket, buffer, *parser, asio::as_tuple(asio::use_awaitable));
            }
        }
        if (error) {
            if (deservesRefusal(error)) {
                co_await asio::async_write(socket, asio::buffer(refusal(error)),
                                           asio::as_tuple(asio::use_awaitable));
                co_await drainAndClose(socket);
            }
            co_return;
        }

        resetContext(context);
        context.method = parser->method;
        context.target = parser->target;
        state.fields = &parser->fields;
        state.version = parser->version;
        state.keepAlive = parser->keep_alive();
        if (!readTarget(context, decodedPath)) {
            co_await asio::async_write(socket, asio::buffer(refusal({})),
                                       asio::as_tuple(asio::use_awaitable));
            co_await drainAndClose(socket);
            co_return;
        }

        const bool withBody = co_await driveRequest(server, context, head);
        const bool closing = !state.keepAlive;
        const std::array<asio::const_buffer, 2> answer{asio::buffer(head),
                                                       asio::buffer(state.body)};
        std::tie(error, std::ignore) =
            co_await asio::async_write(socket, std::span(answer.data(), withBody ? 2 : 1),
                                       asio::as_tuple(asio::use_awaitable));
        if (error || closing) {
            break;
        }

        // What one large request needed is not kept while the connection waits.
        parser.reset();
        arena.release();
        if (buffer.size() == 0 && buffer.capacity() > kIdleBufferCapacity) {
            buffer.shrink_to_fit();
        }
        for (std::string* text :
             {&state.body, &state.scratch, &state.answerHeaders, &head, &decodedPath}) {
            if (text->capacity() > kIdleBufferCapacity) {
                text->clear();
                text->shrink_to_fit();
            }
        }
    }
    // Close sends the FIN; a shutdown before it would add a system call and nothing else.
    socket.close(error);
}

}  // namespace murla

#pragma once
// The HTTP layer's part of a request context: the parsed head it reads from and the answer
// it builds. Only the HTTP layer's own files see it; handlers reach it through Context.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory_resource>
#include <string>
#include <string_view>

#include "server/http/context.h"
#include "server/http/park.h"

namespace murla {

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

// What every request of one connection shares, settled when it is accepted.
struct ConnectionState {
    bool peerTrusted = false;  // the peer may name the client (X-Real-Ip, X-Forwarded-For)
    // Where the peer's host stands in its text ("127.0.0.1" of "127.0.0.1:5000"), split
    // once for every line of the access log.
    std::uint8_t hostAt = 0;
    std::uint8_t hostSize = 0;
    int errFd = 2;  // debug notices about its requests
};

// A handler's order to park its request (server/http/park.h): none while `answer` is
// null.
struct ParkOrder {
    const void* channel = nullptr;
    std::uint64_t cookie = 0;
    std::chrono::milliseconds limit{};
    ParkedAnswerer answer = nullptr;
    std::chrono::system_clock::time_point start{};  // the chain's, for its log line
    const Route* route = nullptr;                   // the route that parked it
};

// One request's part. Lives in the connection and is reset for each request, so its
// buffers keep their capacity.
struct ContextState {
    const ConnectionState* connection = nullptr;  // never null while a request runs

    const Fields* fields = nullptr;
    // What the parser kept of the request body (ServerState::bodyKept); filled while the
    // body is read, so resetContext leaves it.
    std::string requestBody;
    unsigned version = 11;    // 10 or 11
    bool keepAlive = true;    // stays open after the answer: set by the connection alone
    std::string_view origin;  // "scheme://host" when the target was an absolute URL

    int committedStatus = 0;  // the status of the head, once committed
    // The second the request's chain ended, read once for its log line, its latency and
    // its Date; -1 when no chain ran (a redirect), whose Date reads the clock itself.
    std::time_t chainEnd = -1;
    std::string answerHeaders;  // "Name: value\r\n" lines
    std::string body;
    std::string scratch;  // JSON encoding, so that a failed encoding writes nothing
    // The request's access-log line: filled by logAccess, written and emptied by
    // writePendingLine once the answer is out.
    std::string accessLine;
    ParkOrder park;
};

}  // namespace murla

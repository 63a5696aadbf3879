#pragma once
// A plain TCP client for the server's tests: sends bytes as they stand and reads answers
// by their framing, so that what the server puts on the wire is what the test sees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murla::test {

struct RawAnswer {
    int status = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header (name without regard to case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct RawConnection {
    int fd = -1;
    std::string pending;  // bytes read past the last answer

    RawConnection() = default;
    RawConnection(RawConnection&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    RawConnection& operator=(RawConnection&&) = delete;
    ~RawConnection();
};

// Connects to `host` (an IPv4 or IPv6 literal) at `port`; receives time out after
// 20 s so that a missing answer fails the test instead of hanging it. A `receiveBuffer`
// (SO_RCVBUF, in bytes) keeps the window small: a client that reads slowly, or not at all.
RawConnection connectTo(std::uint16_t port, const std::string& host = "127.0.0.1",
                        int receiveBuffer = 0);
void sendAll(RawConnection& connection, std::string_view bytes);
// Reads one answer; `headRequest` answers carry no body. Nothing when the connection
// closed (or timed out) before a whole answer arrived.
std::optional<RawAnswer> readAnswer(RawConnection& connection, bool headRequest = false);
// True when the peer has closed: the next read gives end of stream.
bool closedByPeer(RawConnection& connection);

// "GET <target> HTTP/1.1" with Host and the `extra` header lines (each ending in CRLF).
std::string get(std::string_view target, std::string_view extra = {});

// Everything readable from a non-blocking pipe end right now.
std::string drainPipe(int fd);

struct Pipe {
    int readEnd = -1;  // non-blocking
    int writeEnd = -1;
    Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe();
};

}  // namespace murla::test

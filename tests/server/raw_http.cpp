/*
 * Gives the tests a blocking TCP client that adds nothing of its own to the bytes. A connection
 * comes from connectTo, sendAll writes to it, and readAnswer cuts one answer at a time from the
 * front of the connection's pending buffer, which readMore fills from the socket. Bytes past an
 * answer stay in pending, so pipelined answers are read by repeated calls, and closedByPeer looks
 * there before it asks the socket. The Pipe and drainPipe pair does the same job for output that
 * is written to a descriptor.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace murla::test {

// The sizes are compared first because strncasecmp looks only at the first name.size() characters;
// without that, asking for "Content" would match "Content-Type".
std::optional<std::string> RawAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// A moved-from connection holds -1, so the descriptor is closed once, by its last holder.
RawConnection::~RawConnection() {
    if (fd >= 0) {
        ::close(fd);
    }
}

RawConnection connectTo(std::uint16_t port, const std::string& host, int receiveBuffer) {
    RawConnection connection;
    sockaddr_storage address{};
    socklen_t length = 0;
    // A colon occurs in IPv6 literals and not in IPv4 ones, so it is enough to choose the address
    // family.
    if (host.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
        length = sizeof *v4;
    }
    connection.fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the window scale is agreed in the TCP handshake and depends on
    // the buffer size at that time.
    if (receiveBuffer > 0) {
        ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (connection.fd < 0 ||
        ::connect(connection.fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    // Set after connect, so it bounds each later recv and send but not the connecting itself. A
    // recv that runs out returns -1, which readMore reports like a closed connection.
    timeval limit{20, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return connection;
}

void sendAll(RawConnection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return;  // the peer stopped reading; what it answers is what the test checks
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

// Appends at least one byte to pending or returns false; end of stream, timeout and error look the
// same to the caller.
bool readMore(RawConnection& connection) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(connection.fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        connection.pending.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

}  // namespace

std::optional<RawAnswer> readAnswer(RawConnection& connection, bool headRequest) {
    std::size_t end;
    while ((end = connection.pending.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(connection)) {
            return std::nullopt;
        }
    }
    RawAnswer answer;
    const std::string head = connection.pending.substr(0, end);
    // Drops the head and the four bytes of its closing CRLF CRLF, so pending now starts at the
    // body.
    connection.pending.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    answer.statusLine = head.substr(0, lineEnd);
    // In "HTTP/1.1 200 OK" the version and the blank take 9 characters, so the three digits start
    // at index 9.
    answer.status = std::stoi(answer.statusLine.substr(9, 3));
    // lineEnd is the CRLF before the line to be read; it becomes npos while the last header line
    // is taken, which ends the loop after that line.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.emplace_back(line.substr(0, colon), value);
    }
    // Without Content-Length the body counts as empty, which also lets an interim 100 answer be
    // read by this function.
    std::size_t length = 0;
    if (const auto contentLength = answer.header("Content-Length"); contentLength && !headRequest) {
        length = std::stoul(*contentLength);
    }
    while (connection.pending.size() < length) {
        if (!readMore(connection)) {
            return std::nullopt;
        }
    }
    answer.body = connection.pending.substr(0, length);
    connection.pending.erase(0, length);
    return answer;
}

bool closedByPeer(RawConnection& connection) {
    if (!connection.pending.empty()) {
        return false;
    }
    char byte;
    for (;;) {
        const ssize_t n = ::recv(connection.fd, &byte, 1, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A reset after the answer also means the server closed its end.
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
}

// Reads until nothing is left, which on a non-blocking descriptor shows as -1; an empty pipe gives
// an empty string.
std::string drainPipe(int fd) {
    std::string out;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return out;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

Pipe::Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    readEnd = ends[0];
    writeEnd = ends[1];
    ::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    // Room for a burst of recovery reports without blocking the server.
    ::fcntl(writeEnd, F_SETPIPE_SZ, 1 << 20);
}

Pipe::~Pipe() {
    ::close(readEnd);
    ::close(writeEnd);
}

std::string get(std::string_view target, std::string_view extra) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" + std::string(extra) +
           "\r\n";
}

}  // namespace murla::test

#pragma once
// A small blocking HTTP/1.1 client for the reliability tests: one request per
// connection or many on a kept-alive one, with a strict reader of the answers that
// fails on anything that is not a well-formed answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace murla::test {

struct HttpAnswer {
    int status = 0;
    std::string head;  // status line and headers, CR LF included
    std::string body;
};

// Reads one answer off the front of `bytes`: a complete HTTP/1.1 head with a
// Content-Length and that many body bytes. Nothing when `bytes` does not (yet) begin
// with one; `malformed` is set when what is there can never become one.
std::optional<HttpAnswer> takeAnswer(std::string& bytes, bool& malformed);

struct Connection {
    int fd = -1;
    std::string pending;  // bytes read past the last answer

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();
};

// Connects to 127.0.0.1:port; fd -1 on failure.
Connection connectLoopback(int port);

// Sends a GET and reads its answer; nothing when the connection failed, closed, sent
// something malformed or stayed silent for `limit`.
std::optional<HttpAnswer> get(Connection& connection, std::string_view path,
                              std::chrono::milliseconds limit);

// One GET on a connection of its own.
std::optional<HttpAnswer> getOnce(int port, std::string_view path, std::chrono::milliseconds limit);

// Polls until 127.0.0.1:port accepts a connection.
bool waitForPort(int port, std::chrono::milliseconds limit);

// The "Token" and "ExpiresTime" of a token answer's body, when it is exactly
// {"Token":"...","ExpiresTime":<integer>} and a line feed.
struct ViewedToken {
    std::string token;
    long long expiresTime = 0;
};
std::optional<ViewedToken> parseViewToken(std::string_view body);

}  // namespace murla::test

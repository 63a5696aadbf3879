#pragma once
// A service manager's notification socket as a test holds it: a Unix datagram socket
// bound at a path (NOTIFY_SOCKET's value), whose messages the test reads in order.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace murla::test {

struct NotifySocket {
    static constexpr std::chrono::milliseconds kGuard{20'000};  // against hangs only

    std::string path;
    int fd = -1;

    explicit NotifySocket(std::string at) : path(std::move(at)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof address.sun_path) << path;
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        if (fd < 0) return;
        const bool bound =
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        EXPECT_TRUE(bound) << path;
        if (!bound) {
            ::close(fd);
            fd = -1;
        }
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket() {
        if (fd >= 0) ::close(fd);
        ::unlink(path.c_str());
    }

    // The next message, or nothing when none comes within `limit`.
    std::optional<std::string> next(std::chrono::milliseconds limit = kGuard) const {
        pollfd poller{fd, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buffer[4096];
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(size));
    }

    // Reads until a message holding `line` as one of its lines comes; false when none
    // does within `limit`.
    bool waitFor(std::string_view line, std::chrono::milliseconds limit) const {
        const auto giveUp = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                giveUp - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const std::optional<std::string> message = next(left);
            if (!message) return false;
            if (holdsLine(*message, line)) return true;
        }
    }

    // The messages holding `line` among those that come within `span`.
    int countFor(std::string_view line, std::chrono::milliseconds span) const {
        int count = 0;
        const auto until = std::chrono::steady_clock::now() + span;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return count;
            const std::optional<std::string> message = next(left);
            if (message && holdsLine(*message, line)) ++count;
        }
    }

    static bool holdsLine(std::string_view message, std::string_view line) {
        for (std::size_t at = 0; at <= message.size();) {
            const std::size_t end = std::min(message.find('\n', at), message.size());
            if (message.substr(at, end - at) == line) return true;
            at = end + 1;
        }
        return false;
    }
};

}  // namespace murla::test

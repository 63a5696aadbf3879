// Telling a service manager (systemd, through NOTIFY_SOCKET) that the port is open and
// what the service is doing. Without NOTIFY_SOCKET nothing is sent, so outside a
// Type=notify unit none of this has any effect.
//
// The datagrams go out on a socket of our own that never blocks: a manager that does
// not read its socket fills it after a few datagrams (net.unix.max_dgram_qlen), and a
// blocking send would then stop the thread that notifies, an io thread among them.
// What finds the socket full is dropped: a STATUS= line is counted (a later one
// replaces it anyway), a WATCHDOG=1 is sent again on the next interval.

#include "service_manager/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "system/unique_fd.h"

namespace murla {
namespace {

// The manager's socket and ours, set once at start, before any thread that notifies
// exists; ours lives as long as the process.
struct NotifyTarget {
    UniqueFd fd;
    sockaddr_un address{};
    socklen_t length = 0;
};

NotifyTarget notifyTarget;
std::atomic<bool> serviceManagerSet{false};
std::atomic<std::uint64_t> statusDropped{0};
std::atomic<std::int64_t> watchdogMicroseconds{0};

// NOTIFY_SOCKET is a path or, with a leading '@', a name in the abstract namespace.
bool openNotifyTarget(std::string_view path, NotifyTarget& target) {
    target.fd.reset();
    target.address = {};
    if (path.size() < 2 || (path[0] != '/' && path[0] != '@') ||
        path.size() > sizeof(target.address.sun_path)) {
        return false;
    }
    target.address.sun_family = AF_UNIX;
    std::memcpy(target.address.sun_path, path.data(), path.size());
    if (path[0] == '@') target.address.sun_path[0] = '\0';
    // A path's length counts its terminating zero, which the zeroed address holds
    // unless the path fills it; an abstract name's does not.
    const std::size_t nameLength = path[0] == '@' || path.size() == sizeof(target.address.sun_path)
                                       ? path.size()
                                       : path.size() + 1;
    target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + nameLength);
    target.fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    return static_cast<bool>(target.fd);
}

// Whether the manager's socket took the datagram; never waits.
bool deliver(std::string_view message) {
    if (!hasServiceManager()) return false;
    const ssize_t sent =
        ::sendto(notifyTarget.fd.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&notifyTarget.address), notifyTarget.length);
    return sent == static_cast<ssize_t>(message.size());
}

struct ServiceStatus {
    std::mutex mutex;
    std::string listening;  // where the server listens, once it does
    std::string note;       // the service's own part, e.g. the token's expiry
};

ServiceStatus& serviceStatus() {
    static ServiceStatus status;
    return status;
}

// STATUS= is one line: a line feed would start a new assignment.
std::string statusLine(const ServiceStatus& status) {
    std::string line = "STATUS=";
    if (!status.listening.empty()) {
        line += "Serving HTTP on " + status.listening;
        if (!status.note.empty()) line += "; ";
    }
    line += status.note;
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

}  // namespace

void settleServiceManager(const ServiceManagerSettings& settings) {
    serviceManagerSet.store(openNotifyTarget(settings.notifySocket, notifyTarget),
                            std::memory_order_relaxed);
    watchdogMicroseconds.store(settings.watchdogInterval.count(), std::memory_order_relaxed);
}

bool hasServiceManager() {
    return serviceManagerSet.load(std::memory_order_relaxed);
}

void notifyReady(std::string_view listening) {
    if (!hasServiceManager()) return;
    ServiceStatus& status = serviceStatus();
    const std::lock_guard lock(status.mutex);
    status.listening = std::string(listening);
    deliver("READY=1\n" + statusLine(status));
}

void notifyStatus(std::string_view note) {
    if (!hasServiceManager()) return;
    ServiceStatus& status = serviceStatus();
    const std::lock_guard lock(status.mutex);
    status.note = std::string(note);
    if (!deliver(statusLine(status))) statusDropped.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t statusLinesDropped() {
    return statusDropped.load(std::memory_order_relaxed);
}

std::chrono::microseconds watchdogInterval() {
    return std::chrono::microseconds(watchdogMicroseconds.load(std::memory_order_relaxed));
}

void notifyWatchdog() {
    if (!hasServiceManager()) return;
    deliver("WATCHDOG=1");
}

void notifyStopping() {
    if (!hasServiceManager()) return;
    deliver("STOPPING=1");
}

}  // namespace murla

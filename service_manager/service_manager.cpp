// Telling a service manager (systemd, through NOTIFY_SOCKET) that the port is open and
// what the service is doing. Without NOTIFY_SOCKET sd_notify sends nothing, so outside
// a Type=notify unit none of this has any effect.

#include "service_manager/service_manager.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace murla {
namespace {

// Set once at start, before any thread that notifies exists.
std::atomic<bool> serviceManagerSet{false};
std::atomic<std::int64_t> watchdogMicroseconds{0};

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
    serviceManagerSet.store(settings.notifySocket, std::memory_order_relaxed);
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
    ::sd_notify(0, ("READY=1\n" + statusLine(status)).c_str());
}

void notifyStatus(std::string_view note) {
    if (!hasServiceManager()) return;
    ServiceStatus& status = serviceStatus();
    const std::lock_guard lock(status.mutex);
    status.note = std::string(note);
    ::sd_notify(0, statusLine(status).c_str());
}

std::chrono::microseconds watchdogInterval() {
    return std::chrono::microseconds(watchdogMicroseconds.load(std::memory_order_relaxed));
}

void notifyWatchdog() {
    if (!hasServiceManager()) return;
    ::sd_notify(0, "WATCHDOG=1");
}

void notifyStopping() {
    if (!hasServiceManager()) return;
    ::sd_notify(0, "STOPPING=1");
}

}  // namespace murla

#pragma once
// The service manager (systemd's NOTIFY_SOCKET): readiness and the status line.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace murla {

// What the service manager asks for through the environment, read once at start.
struct ServiceManagerSettings {
    std::string notifySocket{};  // NOTIFY_SOCKET: "" is no manager to tell
    // WATCHDOG_USEC's interval, unless WATCHDOG_PID names another process; zero (none)
    // when unset or malformed.
    std::chrono::microseconds watchdogInterval{0};
};

// Taken once at start, before any thread that notifies exists. Each notify call does
// nothing without a NOTIFY_SOCKET, and none ever waits: what finds the manager's socket
// full is dropped. notifyReady sends READY=1 once the port listens; notifyStatus
// replaces the service's part of the STATUS= line.
void settleServiceManager(const ServiceManagerSettings& settings);
bool hasServiceManager();
void notifyReady(std::string_view listening);
void notifyStatus(std::string_view note);
// STATUS= lines dropped so far because the manager's socket was full.
std::uint64_t statusLinesDropped();
// STOPPING=1: an orderly stop has begun.
void notifyStopping();

// The watchdog the service manager asks for; zero is none.
std::chrono::microseconds watchdogInterval();
// WATCHDOG=1: every io loop turns.
void notifyWatchdog();

}  // namespace murla

#pragma once
// The service manager (systemd's NOTIFY_SOCKET): readiness and the status line.

#include <chrono>
#include <string_view>

namespace murla {

// What the service manager asks for through the environment, read once at start.
struct ServiceManagerSettings {
    bool notifySocket = false;  // NOTIFY_SOCKET is set: there is a manager to tell
    // WATCHDOG_USEC's interval, unless WATCHDOG_PID names another process; zero (none)
    // when unset or malformed.
    std::chrono::microseconds watchdogInterval{0};
};

// Taken once at start, before any thread that notifies exists. Each notify call does
// nothing without a NOTIFY_SOCKET. notifyReady sends READY=1 once the port listens;
// notifyStatus replaces the service's part of the STATUS= line.
void settleServiceManager(const ServiceManagerSettings& settings);
bool hasServiceManager();
void notifyReady(std::string_view listening);
void notifyStatus(std::string_view note);
// STOPPING=1: an orderly stop has begun.
void notifyStopping();

// The watchdog the service manager asks for; zero is none.
std::chrono::microseconds watchdogInterval();
// WATCHDOG=1: every io loop turns.
void notifyWatchdog();

}  // namespace murla

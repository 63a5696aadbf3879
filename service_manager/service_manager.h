#pragma once
// The service manager (systemd's NOTIFY_SOCKET): readiness and the status line.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace murla {

// Each does nothing unless NOTIFY_SOCKET, whose value settleServiceManager takes at
// start, is set, and none ever waits: what finds the manager's socket full is dropped.
// notifyReady sends READY=1 once the port listens; notifyStatus replaces the service's
// part of the STATUS= line.
void settleServiceManager(std::string_view notifySocket);
bool hasServiceManager();
void notifyReady(std::string_view listening);
void notifyStatus(std::string_view note);
// STATUS= lines dropped so far because the manager's socket was full.
std::uint64_t statusLinesDropped();
// STOPPING=1: an orderly stop has begun.
void notifyStopping();

// The watchdog the service manager asks for: WATCHDOG_USEC's interval, unless
// WATCHDOG_PID names another process; zero (none) when unset or malformed.
void settleWatchdog(std::string_view usec, std::string_view pid);
std::chrono::microseconds watchdogInterval();
// WATCHDOG=1: every io loop turns.
void notifyWatchdog();

}  // namespace murla

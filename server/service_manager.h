#pragma once
// The service manager (systemd's NOTIFY_SOCKET): readiness and the status line.

#include <string_view>

namespace murla {

// Each does nothing unless NOTIFY_SOCKET, whose value settleServiceManager takes at
// start, is set. notifyReady sends READY=1 once the port listens; notifyStatus replaces
// the service's part of the STATUS= line.
void settleServiceManager(std::string_view notifySocket);
bool hasServiceManager();
void notifyReady(std::string_view listening);
void notifyStatus(std::string_view note);
// STOPPING=1: an orderly stop has begun.
void notifyStopping();

}  // namespace murla

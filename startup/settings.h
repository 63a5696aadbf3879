#pragma once
// Every setting the service takes from its environment, read at one place, once, at
// start, and handed from there to the room that uses it. Nothing else reads the
// environment (libsystemd's socket activation and sd_notify read theirs themselves).

#include <string>

#include "server/http/frame_settings.h"
#include "startup/startup.h"
#include "token/token.h"

namespace murla {

// The variables' values as set; an unset variable reads as empty unless the room needs
// to tell the two apart.
struct Settings {
    std::string mode{};              // MURLA_MODE
    std::string journalStream{};     // JOURNAL_STREAM
    std::string notifySocket{};      // NOTIFY_SOCKET
    std::string watchdogUsec{};      // WATCHDOG_USEC
    std::string watchdogPid{};       // WATCHDOG_PID
    std::string configExitStatus{};  // MURLA_CONFIG_EXIT_STATUS
    std::string clientId{};          // CLIENT_ID
    SecretSources secret{};          // CLIENT_SECRET, CLIENT_SECRET_FILE, CREDENTIALS_DIRECTORY
    std::string refreshBefore{};     // MURLA_REFRESH_BEFORE
    std::string sharedRenewal{};     // MURLA_SHARED_RENEWAL
    std::string adminAddress{};      // MURLA_ADMIN_ADDRESS
    std::string requireHeader{};     // MURLA_REQUIRE_HEADER
    std::string allowedUsers{};      // MURLA_ALLOWED_USERS
    std::string allowedGroups{};     // MURLA_ALLOWED_GROUPS
    std::string auditLog{};          // MURLA_AUDIT_LOG
    FrameSettings frame{};           // PORT, MURLA_LISTEN_ADDRESS, TRUSTED_PROXIES, time limits
    FetchSettings fetch{};           // the proxy variables, SSL_CERT_FILE, SSL_CERT_DIR
};

Settings readSettings();

}  // namespace murla

#pragma once
// Every setting the service takes from its environment, read at one place, once, at
// start, and handed from there to the room that uses it. Nothing else reads the
// environment (libsystemd's socket activation and sd_notify read theirs themselves).

#include <string>
#include <vector>

#include "server/http/frame_settings.h"
#include "startup/startup.h"
#include "token/token.h"

namespace murla {

// One named credential's settings (MURLA_CREDENTIALS), under its own variable names:
// the name upper-cased with '-' as '_', e.g. MURLA_CREDENTIAL_OCR_CLIENT_ID.
struct CredentialSettings {
    std::string name{};      // as MURLA_CREDENTIALS lists it
    std::string clientId{};  // MURLA_CREDENTIAL_<NAME>_CLIENT_ID
    // MURLA_CREDENTIAL_<NAME>_CLIENT_SECRET, _CLIENT_SECRET_FILE, the credential
    // client_secret_<name>
    SecretSources secret{};
};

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
    std::string renewEndpoint{};     // MURLA_RENEW_ENDPOINT
    std::string renewMinInterval{};  // MURLA_RENEW_MIN_INTERVAL
    // MURLA_CREDENTIALS, set: the named credentials in the order listed (may be none when
    // `credentialsProblem` says why).
    bool credentialsListed = false;
    std::vector<CredentialSettings> credentials{};
    std::string credentialsProblem{};  // a malformed list or a name given twice; "" if well
    FrameSettings frame{};             // PORT, MURLA_LISTEN_ADDRESS, TRUSTED_PROXIES, time limits
    FetchSettings fetch{};             // the proxy variables, SSL_CERT_FILE, SSL_CERT_DIR
};

Settings readSettings();

}  // namespace murla

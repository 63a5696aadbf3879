// The one reading of the environment.

#include "startup/settings.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace murla {
namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string value(const char* name) {
    return variable(name).value_or(std::string());
}

// The upper-case name wins; its lower-case twin counts when the first is unset or empty.
std::string eitherCase(const char* upper, const char* lower) {
    std::string found = value(upper);
    return found.empty() ? value(lower) : found;
}

}  // namespace

Settings readSettings() {
    Settings settings;
    settings.mode = value("MURLA_MODE");
    settings.journalStream = value("JOURNAL_STREAM");
    settings.notifySocket = value("NOTIFY_SOCKET");
    settings.watchdogUsec = value("WATCHDOG_USEC");
    settings.watchdogPid = value("WATCHDOG_PID");
    // Unset and empty differ here only in name: both leave each setting its own status.
    settings.configExitStatus = value("MURLA_CONFIG_EXIT_STATUS");
    settings.clientId = value("CLIENT_ID");
    settings.secret = {.secret = value("CLIENT_SECRET"),
                       .secretFile = value("CLIENT_SECRET_FILE"),
                       .credentialsDirectory = value("CREDENTIALS_DIRECTORY")};
    settings.refreshBefore = value("MURLA_REFRESH_BEFORE");
    settings.sharedRenewal = value("MURLA_SHARED_RENEWAL");
    settings.adminAddress = value("MURLA_ADMIN_ADDRESS");
    settings.requireHeader = value("MURLA_REQUIRE_HEADER");
    settings.allowedUsers = value("MURLA_ALLOWED_USERS");
    settings.allowedGroups = value("MURLA_ALLOWED_GROUPS");
    settings.auditLog = value("MURLA_AUDIT_LOG");
    settings.frame = {.trustedProxies = variable("TRUSTED_PROXIES"),
                      .headerTimeout = value("MURLA_HEADER_TIMEOUT"),
                      .keepAliveTimeout = value("MURLA_KEEPALIVE_TIMEOUT"),
                      .sendTimeout = value("MURLA_SEND_TIMEOUT"),
                      .bodyTimeout = value("MURLA_BODY_TIMEOUT"),
                      .stopTimeout = value("MURLA_STOP_TIMEOUT"),
                      .journalStream = settings.journalStream,
                      .port = value("PORT"),
                      .listenAddress = value("MURLA_LISTEN_ADDRESS"),
                      .socketMode = value("MURLA_SOCKET_MODE"),
                      .socketGroup = value("MURLA_SOCKET_GROUP"),
                      .accessLogBuffered = value("MURLA_ACCESS_LOG_BUFFERED")};
    settings.fetch = {.httpsProxy = eitherCase("HTTPS_PROXY", "https_proxy"),
                      .httpProxy = eitherCase("HTTP_PROXY", "http_proxy"),
                      .noProxy = eitherCase("NO_PROXY", "no_proxy"),
                      .certFile = value("SSL_CERT_FILE"),
                      .certDir = value("SSL_CERT_DIR")};
    return settings;
}

}  // namespace murla

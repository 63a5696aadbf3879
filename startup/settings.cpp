// The one reading of the environment.

#include "startup/settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Lower-case letters, digits and '-', starting with a letter, at most 32: it names a
// file, a path segment, a metrics label and a variable.
bool isCredentialName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string variablePrefixOf(std::string_view name) {
    std::string prefix = "MURLA_CREDENTIAL_";
    for (const char c : name)
        prefix.push_back(c == '-' ? '_' : static_cast<char>(c - ('a' <= c && c <= 'z' ? 32 : 0)));
    prefix.push_back('_');
    return prefix;
}

CredentialSettings credentialSettings(std::string_view name, const std::string& directory) {
    const std::string prefix = variablePrefixOf(name);
    return {.name = std::string(name),
            .clientId = value((prefix + "CLIENT_ID").c_str()),
            .secret = {.secret = value((prefix + "CLIENT_SECRET").c_str()),
                       .secretFile = value((prefix + "CLIENT_SECRET_FILE").c_str()),
                       .credentialsDirectory = directory,
                       .variablePrefix = prefix,
                       .credential = "client_secret_" + std::string(name)}};
}

// MURLA_CREDENTIALS: "ocr,speech". "default" names the default credential in metrics and
// on the admin port, so no named one may take it.
void readCredentials(Settings& settings) {
    const std::optional<std::string> list = variable("MURLA_CREDENTIALS");
    if (!list || list->empty()) return;
    settings.credentialsListed = true;
    std::vector<std::string_view> names;
    std::string_view rest = *list;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!isCredentialName(name) || name == "default") {
            settings.credentialsProblem =
                "MURLA_CREDENTIALS \"" + *list +
                "\" is not a comma-separated list of names (1 to 32 lower-case letters, digits "
                "and -, starting with a letter, other than default)";
            return;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            settings.credentialsProblem =
                "MURLA_CREDENTIALS names " + std::string(name) + " more than once";
            return;
        }
        names.push_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (const std::string_view name : names)
        settings.credentials.push_back(
            credentialSettings(name, settings.secret.credentialsDirectory));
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
    settings.renewEndpoint = value("MURLA_RENEW_ENDPOINT");
    settings.renewMinInterval = value("MURLA_RENEW_MIN_INTERVAL");
    readCredentials(settings);
    settings.frame = {.trustedProxies = variable("TRUSTED_PROXIES"),
                      .headerTimeout = value("MURLA_HEADER_TIMEOUT"),
                      .keepAliveTimeout = value("MURLA_KEEPALIVE_TIMEOUT"),
                      .sendTimeout = value("MURLA_SEND_TIMEOUT"),
                      .bodyTimeout = value("MURLA_BODY_TIMEOUT"),
                      .stopTimeout = value("MURLA_STOP_TIMEOUT"),
                      .journalStream = settings.journalStream,
                      .port = value("PORT"),
                      .listenAddress = value("MURLA_LISTEN_ADDRESS"),
                      .accessLogBuffered = value("MURLA_ACCESS_LOG_BUFFERED")};
    settings.fetch = {.httpsProxy = eitherCase("HTTPS_PROXY", "https_proxy"),
                      .httpProxy = eitherCase("HTTP_PROXY", "http_proxy"),
                      .noProxy = eitherCase("NO_PROXY", "no_proxy"),
                      .certFile = value("SSL_CERT_FILE"),
                      .certDir = value("SSL_CERT_DIR")};
    return settings;
}

}  // namespace murla

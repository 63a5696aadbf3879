// The one reading of the environment: each setting's reader, grouped by the room that
// uses it. A reader turns the variable's text into its record field, once, and names
// what it cannot obey in the problems, with the text of its log line.

#include "startup/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logging.h"
#include "logging/standard_logger.h"
#include "server/net/client_address.h"
#include "service/access_rules.h"
#include "startup/process_exit.h"
#include "text/decimal.h"
#include "token/proxy.h"
#include "token/sink.h"
#include "token/sink_command.h"

namespace murla {
namespace {

using std::chrono::seconds;

struct Reading {
    const Environment& environment;
    std::vector<SettingProblem>& problems;
    std::optional<int> configuredStatus{};  // MURLA_CONFIG_EXIT_STATUS, read first
    // What every sink takes: MURLA_SINK_COMMAND_TIMEOUT and the service's PATH.
    seconds sinkCommandTimeout{30};
    std::string searchPath{};
};

std::optional<std::string> variable(const Reading& reading, const char* name) {
    const char* value = reading.environment(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// An unset variable reads as empty wherever the two need not be told apart.
std::string value(const Reading& reading, const char* name) {
    return variable(reading, name).value_or(std::string());
}

void warn(Reading& reading, std::string text) {
    reading.problems.push_back({.text = std::move(text)});
}

// `ownStatus` is the setting's status when MURLA_CONFIG_EXIT_STATUS gives none.
void fail(Reading& reading, std::string text, int ownStatus = 1, bool bareLine = false) {
    reading.problems.push_back({.text = std::move(text),
                                .exitStatus = reading.configuredStatus.value_or(ownStatus),
                                .bareLine = bareLine});
}

// Permission bits only, in octal, whether or not a 0 leads: set-id and sticky bits mean
// nothing on a socket or a token's file.
std::optional<std::uint32_t> parseFileMode(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    std::uint32_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return mode <= 0777 ? std::optional(mode) : std::nullopt;
}

// ---- The sinks --------------------------------------------------------------------------

constexpr std::uint64_t kMaxSinkCommandSeconds = 86'400;
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

void readSinkCommon(Reading& reading) {
    const std::string timeout = value(reading, "MURLA_SINK_COMMAND_TIMEOUT");
    if (!timeout.empty()) {
        const auto limit = parseDecimal(timeout, kMaxSinkCommandSeconds);
        if (limit && *limit >= 1) {
            reading.sinkCommandTimeout = seconds(*limit);
        } else {
            fail(reading, "MURLA_SINK_COMMAND_TIMEOUT is not a whole number of seconds from 1 to " +
                              std::to_string(kMaxSinkCommandSeconds) + ": \"" + timeout + "\"");
        }
    }
    reading.searchPath = value(reading, "PATH");
    if (reading.searchPath.empty()) reading.searchPath = kDefaultSearchPath;
}

// A path a rename can replace: absolute, naming a file, not a directory.
bool isSinkPath(std::string_view path) {
    return path.size() > 1 && path.front() == '/' && path.back() != '/' && !path.ends_with("/.") &&
           !path.ends_with("/..");
}

// The owner and group, resolved now: one the service may not give fails the start, not
// the first write.
void readSinkOwnership(Reading& reading, const std::string& prefix, SinkSettings& sink) {
    const FileGiver giver = thisProcessAsGiver();
    sink.owner = giver.uid;
    sink.group = giver.gid;
    const std::string ownerName = prefix + "SINK_OWNER";
    const std::string groupName = prefix + "SINK_GROUP";
    if (const std::string owner = value(reading, ownerName.c_str()); !owner.empty()) {
        const auto uid = userIdOf(owner);
        if (!uid) return fail(reading, ownerName + ": no such user: \"" + owner + "\"");
        sink.owner = *uid;
    }
    if (const std::string group = value(reading, groupName.c_str()); !group.empty()) {
        const auto gid = groupIdOf(group);
        if (!gid) return fail(reading, groupName + ": no such group: \"" + group + "\"");
        sink.group = *gid;
    }
    if (const std::string refusal = ownershipRefusal(giver, sink.owner, sink.group);
        !refusal.empty()) {
        fail(reading, ownerName + " and " + groupName + ": " + refusal);
    }
}

void readSinkCommand(Reading& reading, const std::string& prefix, SinkSettings& sink) {
    const std::string name = prefix + "SINK_COMMAND";
    const auto line = variable(reading, name.c_str());
    if (!line) return;
    const auto words = splitCommandWords(*line);
    if (!words) {
        return fail(reading,
                    name + " is no command (no word, or an unclosed quote): \"" + *line + "\"");
    }
    const auto program = findProgram(words->front(), reading.searchPath);
    if (!program) {
        return fail(reading, name + ": no executable file \"" + words->front() +
                                 "\" (a name is looked for in PATH)");
    }
    sink.command = *words;
    sink.command.front() = *program;
    sink.commandTimeout = reading.sinkCommandTimeout;
    sink.searchPath = reading.searchPath;
}

// `prefix` is "MURLA_" for the default credential, a named one's own otherwise. The
// sink's other settings without the path are a mistake worth a warning, nothing more.
std::optional<SinkSettings> readSink(Reading& reading, const std::string& prefix) {
    const std::string pathName = prefix + "SINK";
    const std::string path = value(reading, pathName.c_str());
    if (path.empty()) {
        for (const char* rest :
             {"SINK_FORMAT", "SINK_MODE", "SINK_OWNER", "SINK_GROUP", "SINK_COMMAND"}) {
            if (!value(reading, (prefix + rest).c_str()).empty()) {
                warn(reading, prefix + rest + " is set without " + pathName + "; it is ignored");
            }
        }
        return std::nullopt;
    }
    SinkSettings sink{.path = path};
    if (!isSinkPath(path)) {
        fail(reading, pathName + " is not the absolute path of a file: \"" + path + "\"");
    }
    const std::string formatName = prefix + "SINK_FORMAT";
    if (const std::string format = value(reading, formatName.c_str()); format == "json") {
        sink.format = SinkFormat::Json;
    } else if (!format.empty() && format != "token") {
        fail(reading, formatName + " is neither token nor json: \"" + format + "\"");
    }
    const std::string modeName = prefix + "SINK_MODE";
    if (const std::string mode = value(reading, modeName.c_str()); !mode.empty()) {
        if (const auto parsed = parseFileMode(mode)) {
            sink.mode = *parsed;
        } else {
            fail(reading, modeName + " is not an octal file mode such as 0640: \"" + mode + "\"");
        }
    }
    readSinkOwnership(reading, prefix, sink);
    readSinkCommand(reading, prefix, sink);
    return sink;
}

// ---- The process ------------------------------------------------------------------------

RunMode readMode(Reading& reading) {
    const std::string mode = value(reading, "MURLA_MODE");
    if (mode.empty() || mode == "debug") return RunMode::Debug;
    if (mode == "release") return RunMode::Release;
    if (mode == "test") return RunMode::Test;
    // Nothing else may precede this line, so it bypasses every writer.
    fail(reading, "murla mode unknown: " + mode, 2, true);
    return RunMode::Debug;
}

ProcessSettings readProcess(Reading& reading) {
    reading.configuredStatus = configuredExitStatus(value(reading, "MURLA_CONFIG_EXIT_STATUS"));
    ProcessSettings process;
    process.mode = readMode(reading);
    process.journalStream = value(reading, "JOURNAL_STREAM");
    process.unreadableStatus = reading.configuredStatus.value_or(1);
    process.clientId = value(reading, "CLIENT_ID");
    process.secret = {.secret = value(reading, "CLIENT_SECRET"),
                      .secretFile = value(reading, "CLIENT_SECRET_FILE"),
                      .credentialsDirectory = value(reading, "CREDENTIALS_DIRECTORY")};
    readSinkCommon(reading);
    process.sink = readSink(reading, "MURLA_");
    return process;
}

// ---- The named credentials --------------------------------------------------------------

// Lower-case letters, digits and '-', starting with a letter, at most 32: the name
// names a file, a path segment, a metrics label and variables.
bool isCredentialName(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::string variablePrefixOf(std::string_view name) {
    std::string prefix = "MURLA_CREDENTIAL_";
    for (const char c : name) {
        prefix.push_back(c == '-'               ? '_'
                         : c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                                                : c);
    }
    prefix.push_back('_');
    return prefix;
}

// Either list set: the rules of its own. A list that cannot be read leaves none.
std::optional<AccessRules> readAccessRulesOf(Reading& reading, const std::string& prefix) {
    const std::string users = prefix + "ALLOWED_USERS";
    const std::string groups = prefix + "ALLOWED_GROUPS";
    Result<std::optional<AccessRules>> rules = readAccessRules(
        value(reading, users.c_str()), value(reading, groups.c_str()), users, groups);
    if (rules) return std::move(rules.value());
    fail(reading, rules.failure().text);
    return std::nullopt;
}

CredentialSettings readCredential(Reading& reading, std::string_view name,
                                  const std::string& credentialsDirectory) {
    const std::string prefix = variablePrefixOf(name);
    return {.name = std::string(name),
            .clientId = value(reading, (prefix + "CLIENT_ID").c_str()),
            .secret = {.secret = value(reading, (prefix + "CLIENT_SECRET").c_str()),
                       .secretFile = value(reading, (prefix + "CLIENT_SECRET_FILE").c_str()),
                       .credentialsDirectory = credentialsDirectory,
                       .variablePrefix = prefix,
                       .credential = "client_secret_" + std::string(name)},
            .accessRules = readAccessRulesOf(reading, prefix),
            .sink = readSink(reading, prefix)};
}

// "default" labels the default credential in metrics and on the admin port: no named
// one may take it. A list that cannot be read names no credential.
CredentialsSettings readCredentials(Reading& reading, const std::string& credentialsDirectory) {
    CredentialsSettings credentials;
    const std::string list = value(reading, "MURLA_CREDENTIALS");
    if (list.empty()) return credentials;
    credentials.listed = true;
    std::vector<std::string_view> names;
    for (std::string_view rest = list;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = rest.substr(0, comma);
        if (!isCredentialName(name) || name == "default") {
            fail(reading, "MURLA_CREDENTIALS \"" + list +
                              "\" is not a comma-separated list of names (1 to 32 lower-case "
                              "letters, digits and -, starting with a letter, other than default)");
            return credentials;
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            fail(reading, "MURLA_CREDENTIALS names " + std::string(name) + " more than once");
            return credentials;
        }
        names.push_back(name);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (const std::string_view name : names) {
        credentials.named.push_back(readCredential(reading, name, credentialsDirectory));
    }
    return credentials;
}

// ---- The service manager ------------------------------------------------------------------

ServiceManagerSettings readServiceManager(const Reading& reading) {
    ServiceManagerSettings manager{.notifySocket = value(reading, "NOTIFY_SOCKET")};
    const std::string pid = value(reading, "WATCHDOG_PID");
    if (!pid.empty() && parseDecimal(pid) != static_cast<std::uint64_t>(::getpid())) {
        return manager;
    }
    const auto usec =
        parseDecimal(value(reading, "WATCHDOG_USEC"), std::numeric_limits<std::int64_t>::max());
    if (usec && *usec > 0) manager.watchdogInterval = std::chrono::microseconds(*usec);
    return manager;
}

// ---- The service -----------------------------------------------------------------------------

constexpr std::uint64_t kMaxRenewIntervalSeconds = 86'400;

constexpr std::uint64_t kMaxWaitersBound = 1'000'000;

void readWaitForChange(Reading& reading, ServiceSettings& service) {
    if (const std::string wait = value(reading, "MURLA_WAIT_FOR_CHANGE"); wait == "1") {
        service.waitForChange = true;
    } else if (!wait.empty() && wait != "0") {
        fail(reading, "MURLA_WAIT_FOR_CHANGE is neither 1 nor 0: \"" + wait + "\"");
    }
    if (const std::string most = value(reading, "MURLA_MAX_WAITERS"); !most.empty()) {
        const auto waiters = parseDecimal(most, kMaxWaitersBound);
        if (waiters && *waiters >= 1) {
            service.maxWaiters = static_cast<std::size_t>(*waiters);
        } else {
            fail(reading, "MURLA_MAX_WAITERS is not a whole number from 1 to " +
                              std::to_string(kMaxWaitersBound) + ": \"" + most + "\"");
        }
    }
}

ServiceSettings readService(Reading& reading) {
    ServiceSettings service;
    if (const std::string admin = value(reading, "MURLA_ADMIN_ADDRESS"); !admin.empty()) {
        Result<ListenAddress> parsed = parseAdminAddress(admin);
        if (parsed) {
            service.adminAddress = std::move(parsed.value());
        } else {
            fail(reading, "MURLA_ADMIN_ADDRESS \"" + admin +
                              "\" is not host:port: " + parsed.failure().text);
        }
    }
    if (const std::string header = value(reading, "MURLA_REQUIRE_HEADER"); !header.empty()) {
        service.requiredHeader = parseRequiredHeader(header);
        // The value may be meant as a shared secret: it is never echoed.
        if (!service.requiredHeader) {
            fail(reading,
                 "MURLA_REQUIRE_HEADER is not \"Name: value\" (a header name, a colon and a "
                 "non-empty value)");
        }
    }
    if (const std::string renew = value(reading, "MURLA_RENEW_ENDPOINT"); renew == "1") {
        service.renewEndpoint = true;
    } else if (!renew.empty() && renew != "0") {
        fail(reading, "MURLA_RENEW_ENDPOINT is neither 1 nor 0: \"" + renew + "\"");
    }
    if (const std::string interval = value(reading, "MURLA_RENEW_MIN_INTERVAL");
        !interval.empty()) {
        // A day at most: a longer bound would keep a refused token served for longer.
        if (const auto seconds = parseDecimal(interval, kMaxRenewIntervalSeconds)) {
            service.renewMinInterval = std::chrono::seconds(*seconds);
        } else {
            fail(reading, "MURLA_RENEW_MIN_INTERVAL is not a whole number of seconds from 0 to " +
                              std::to_string(kMaxRenewIntervalSeconds) + ": \"" + interval + "\"");
        }
    }
    readWaitForChange(reading, service);
    service.accessRules = readAccessRulesOf(reading, "MURLA_");
    service.auditLog = value(reading, "MURLA_AUDIT_LOG");
    return service;
}

// ---- The renewals ----------------------------------------------------------------------------

// Below 10^12 s, so that any sum with a clock's seconds stays far from overflow.
constexpr std::uint64_t kMaxRefreshSeconds = 999'999'999'999;

RenewalSettings readRenewals(Reading& reading) {
    RenewalSettings renewals;
    if (const std::string before = value(reading, "MURLA_REFRESH_BEFORE"); !before.empty()) {
        if (const auto margin = parseDecimal(before, kMaxRefreshSeconds)) {
            renewals.refreshBefore = seconds(*margin);
        } else {
            warn(reading, "MURLA_REFRESH_BEFORE is not a whole number of seconds: \"" + before +
                              "\"; nothing is renewed in the background");
        }
    }
    const std::string shared = value(reading, "MURLA_SHARED_RENEWAL");
    if (shared == "1") {
        renewals.sharedRenewal = true;
    } else if (!shared.empty() && shared != "0") {
        warn(reading, "MURLA_SHARED_RENEWAL is neither 1 nor 0: \"" + shared +
                          "\"; every renewal fetches on its own");
    }
    return renewals;
}

// ---- HTTP and serving ---------------------------------------------------------------------------

constexpr std::uint64_t kMaxTimeLimitSeconds = 1'000'000'000;
// A stop asked for with a malformed limit still stops in order, within the packaged limit.
constexpr seconds kDefaultStopTimeout{10};

// A time limit in whole seconds, 0 for none; unset or empty keeps `fallback`, and so
// does anything else, with a warning.
seconds readTimeLimit(Reading& reading, const char* name, seconds fallback) {
    const std::string text = value(reading, name);
    if (text.empty()) return fallback;
    if (const auto limit = parseDecimal(text, kMaxTimeLimitSeconds)) return seconds(*limit);
    warn(reading, std::string(name) + "=\"" + text + "\" is not a whole number of seconds; using " +
                      std::to_string(fallback.count()) + " seconds");
    return fallback;
}

std::string ignoredProxiesText(const std::vector<std::string>& ignored) {
    std::string line = "TRUSTED_PROXIES: ignoring ";
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        line.append(i == 0 ? "\"" : ", \"").append(ignored[i]).append("\"");
    }
    line.append(ignored.size() == 1 ? ", which is" : ", which are");
    line.append(" neither an address nor a CIDR range");
    return line;
}

void readSocketPlace(Reading& reading, ServingSettings& serving) {
    if (const std::string mode = value(reading, "MURLA_SOCKET_MODE"); !mode.empty()) {
        if (const auto parsed = parseFileMode(mode)) {
            serving.socketMode = *parsed;
        } else {
            fail(reading,
                 "MURLA_SOCKET_MODE is not an octal file mode such as 0660: \"" + mode + "\"");
        }
    }
    if (const std::string group = value(reading, "MURLA_SOCKET_GROUP"); !group.empty()) {
        serving.socketGroup = groupIdOf(group);
        if (!serving.socketGroup)
            fail(reading, "MURLA_SOCKET_GROUP: no such group: \"" + group + "\"");
    }
}

constexpr std::uint64_t kMaxIoThreads = 256;

// MURLA_IO_THREADS: unset, empty or out of range (with a warning) leaves the count to
// the CPUs the process may use.
std::optional<int> readIoThreads(Reading& reading) {
    const std::string text = value(reading, "MURLA_IO_THREADS");
    if (text.empty()) return std::nullopt;
    if (const auto count = parseDecimal(text, kMaxIoThreads); count && *count >= 1) {
        return static_cast<int>(*count);
    }
    warn(reading, "MURLA_IO_THREADS=\"" + text +
                      "\" is not a whole number from 1 to 256; using one io thread per CPU the "
                      "process may use");
    return std::nullopt;
}

// The HTTP layer's settings and serving's, in one order of their problems.
void readHttpAndServing(Reading& reading, HttpSettings& http, ServingSettings& serving) {
    http.headerTimeout = readTimeLimit(reading, "MURLA_HEADER_TIMEOUT", http.headerTimeout);
    http.keepAliveTimeout =
        readTimeLimit(reading, "MURLA_KEEPALIVE_TIMEOUT", http.keepAliveTimeout);
    http.sendTimeout = readTimeLimit(reading, "MURLA_SEND_TIMEOUT", http.sendTimeout);
    http.bodyTimeout = readTimeLimit(reading, "MURLA_BODY_TIMEOUT", http.bodyTimeout);
    if (!value(reading, "MURLA_STOP_TIMEOUT").empty()) {
        serving.stopTimeout = readTimeLimit(reading, "MURLA_STOP_TIMEOUT", kDefaultStopTimeout);
    }
    // Set, even to the empty text, it is the whole list: an operator can trust no one.
    if (const auto listed = variable(reading, "TRUSTED_PROXIES")) {
        http.trustedProxies = parseTrustedProxies(*listed, http.ignoredProxies);
        if (!http.ignoredProxies.empty()) warn(reading, ignoredProxiesText(http.ignoredProxies));
    }
    serving.port = value(reading, "PORT");
    serving.listenAddress = value(reading, "MURLA_LISTEN_ADDRESS");
    readSocketPlace(reading, serving);
    http.accessLogBuffered = value(reading, "MURLA_ACCESS_LOG_BUFFERED") == "1";
    serving.ioThreads = readIoThreads(reading);
}

// ---- The fetch -------------------------------------------------------------------------------

FetchSettings readFetch(const Reading& reading) {
    const auto lookup = [&reading](const char* name) { return value(reading, name); };
    return {.proxy = chooseProxy(kTokenHost, kTokenPort, lookup),
            .certFile = value(reading, "SSL_CERT_FILE"),
            .certDir = value(reading, "SSL_CERT_DIR")};
}

}  // namespace

Settings readSettings(const Environment& environment) {
    Settings settings;
    Reading reading{.environment = environment, .problems = settings.problems};
    settings.process = readProcess(reading);
    settings.credentials = readCredentials(reading, settings.process.secret.credentialsDirectory);
    settings.serviceManager = readServiceManager(reading);
    settings.service = readService(reading);
    settings.service.sinks =
        settings.process.sink.has_value() ||
        std::any_of(settings.credentials.named.begin(), settings.credentials.named.end(),
                    [](const CredentialSettings& named) { return named.sink.has_value(); });
    settings.renewals = readRenewals(reading);
    readHttpAndServing(reading, settings.http, settings.serving);
    settings.fetch = readFetch(reading);
    return settings;
}

Settings readSettings() {
    return readSettings([](const char* name) -> const char* { return std::getenv(name); });
}

void endOnFatalSetting(const std::vector<SettingProblem>& problems) {
    for (const SettingProblem& problem : problems) {
        if (problem.exitStatus == 0) continue;
        if (problem.bareLine) {
            logging::endWithBareLine(problem.exitStatus, logging::Level::Error, problem.text);
        }
        logging::fatalExit(problem.exitStatus, problem.text);
    }
}

void warnOfSettings(const std::vector<SettingProblem>& problems) {
    for (const SettingProblem& problem : problems) {
        if (problem.exitStatus == 0) logging::warning(problem.text);
    }
}

}  // namespace murla

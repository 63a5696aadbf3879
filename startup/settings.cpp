// The one reading of the environment: a table with a row for each setting, in the order
// of the rooms that use them. A row turns its variable's text into its record field,
// once, and names what it cannot obey in the problems, with the text of its log line.

#include "startup/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// ---- The rows' parsers: a setting's non-empty text to its field's value, or why not -----

Result<std::string> asText(std::string_view text, std::uint64_t) {
    return std::string(text);
}

// "1" or "0".
Result<bool> asFlag(std::string_view text, std::uint64_t) {
    if (text == "1" || text == "0") return text == "1";
    return Failure{};
}

// "1", and anything else is off.
Result<bool> asOn(std::string_view text, std::uint64_t) {
    return text == "1";
}

Result<seconds> asSeconds(std::string_view text, std::uint64_t bound) {
    if (const auto count = parseDecimal(text, bound)) return seconds(*count);
    return Failure{};
}

// From 1 to the bound.
Result<int> asCount(std::string_view text, std::uint64_t bound) {
    if (const auto count = parseDecimal(text, bound); count && *count >= 1) {
        return static_cast<int>(*count);
    }
    return Failure{};
}

Result<RunMode> asRunMode(std::string_view text, std::uint64_t) {
    if (text == "debug") return RunMode::Debug;
    if (text == "release") return RunMode::Release;
    if (text == "test") return RunMode::Test;
    return Failure{};
}

Result<logging::LogFormat> asLogFormat(std::string_view text, std::uint64_t) {
    if (text == "text") return logging::LogFormat::Text;
    if (text == "json") return logging::LogFormat::Json;
    return Failure{};
}

Result<ListenAddress> asAdminAddress(std::string_view text, std::uint64_t) {
    return parseAdminAddress(text);
}

Result<RequiredHeader> asRequiredHeader(std::string_view text, std::uint64_t) {
    if (auto header = parseRequiredHeader(text)) return std::move(*header);
    return Failure{};
}

// Permission bits only, in octal, whether or not a 0 leads: set-id and sticky bits mean
// nothing on a socket or a token's file.
Result<std::uint32_t> asFileMode(std::string_view text, std::uint64_t) {
    if (text.size() > 4) return Failure{};
    std::uint32_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return Failure{};
        mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    if (mode > 0777) return Failure{};
    return mode;
}

// From 1 to the bound.
Result<seconds> asLimit(std::string_view text, std::uint64_t bound) {
    if (const auto count = parseDecimal(text, bound); count && *count >= 1) return seconds(*count);
    return Failure{};
}

Result<std::uint32_t> asGroup(std::string_view text, std::uint64_t) {
    if (const auto group = groupIdOf(std::string(text))) return *group;
    return Failure{};
}

// ---- The table ------------------------------------------------------------------------------

// What a text that cannot be obeyed comes to: a warning, the setting read as unset (or
// as its fallback), when `ownStatus` is 0; otherwise the start ends with that status,
// unless MURLA_CONFIG_EXIT_STATUS gives one, on a fatal line or a bare one.
struct OnProblem {
    int ownStatus = 0;
    bool bareLine = false;
};

constexpr OnProblem kWarning{};
constexpr OnProblem kFatal{.ownStatus = 1};

struct SettingRow;
using ReadSetting = void (*)(Reading& reading, const SettingRow& row, Settings& settings);

// One setting: its variable, how it is read into its field, the largest number its
// parser takes, the field's value after a text it cannot obey (none: its default), and
// the problem then, whose words may hold {name}, {value}, {bound}, {why} (the parser's
// reason) and {fallback} (the field's value then).
struct SettingRow {
    const char* name = "";
    ReadSetting read = nullptr;
    std::uint64_t bound = 0;
    std::optional<std::int64_t> fallback{};
    OnProblem onProblem = kWarning;
    const char* problem = "";
};

void appendWord(std::string& words, std::string_view placeholder, const SettingRow& row,
                std::string_view text, std::string_view why, std::string_view fallback) {
    if (placeholder == "{name}") words.append(row.name);
    if (placeholder == "{value}") words.append(text);
    if (placeholder == "{bound}") words.append(std::to_string(row.bound));
    if (placeholder == "{why}") words.append(why);
    if (placeholder == "{fallback}") words.append(fallback);
}

// The row's problem in its words. One pass, so a value that looks like a placeholder
// stays as it was written.
std::string wordsOf(const SettingRow& row, std::string_view text, std::string_view why,
                    std::string_view fallback) {
    constexpr std::string_view kPlaceholders[] = {"{name}", "{value}", "{bound}", "{why}",
                                                  "{fallback}"};
    std::string words;
    for (std::string_view rest = row.problem; !rest.empty();) {
        const auto* found =
            std::find_if(std::begin(kPlaceholders), std::end(kPlaceholders),
                         [rest](std::string_view p) { return rest.starts_with(p); });
        if (found == std::end(kPlaceholders)) {
            words.push_back(rest.front());
            rest.remove_prefix(1);
            continue;
        }
        appendWord(words, *found, row, text, why, fallback);
        rest.remove_prefix(found->size());
    }
    return words;
}

void complain(Reading& reading, const SettingRow& row, std::string words) {
    if (row.onProblem.ownStatus == 0) {
        warn(reading, std::move(words));
    } else {
        fail(reading, std::move(words), row.onProblem.ownStatus, row.onProblem.bareLine);
    }
}

// The fallback as the problem names it: only time limits name theirs.
template <class Field>
std::string shown(const Field&) {
    return {};
}
std::string shown(seconds limit) {
    return std::to_string(limit.count());
}
std::string shown(const std::optional<seconds>& limit) {
    return limit ? shown(*limit) : std::string();
}

// The row kind of every setting of one variable whose empty text is its unset one: the
// field, reached from Settings through `Path`, takes what `Parse` makes of the text.
template <auto Parse, auto... Path>
void typed(Reading& reading, const SettingRow& row, Settings& settings) {
    const std::string text = value(reading, row.name);
    if (text.empty()) return;
    auto& field = (settings.*....*Path);
    auto parsed = Parse(text, row.bound);
    if (parsed) {
        field = std::move(parsed.value());
        return;
    }
    using Field = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_constructible_v<Field, std::int64_t>) {
        if (row.fallback) field = Field(*row.fallback);
    }
    complain(reading, row, wordsOf(row, text, parsed.failure().text, shown(field)));
}

// ---- Rows of their own: settings of more than one variable, or read first ----------------

// The status of every fatal problem after it; and the start's own for what it cannot read.
void readConfiguredStatus(Reading& reading, const SettingRow& row, Settings& settings) {
    reading.configuredStatus = configuredExitStatus(value(reading, row.name));
    settings.process.unreadableStatus = reading.configuredStatus.value_or(1);
}

// ---- The sinks --------------------------------------------------------------------------

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// The command's program is looked for in the service's PATH, or in a usual one.
std::string searchPathOf(const ProcessSettings& process) {
    return process.searchPath.empty() ? std::string(kDefaultSearchPath) : process.searchPath;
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

void readSinkCommand(Reading& reading, const std::string& prefix, const ProcessSettings& process,
                     SinkSettings& sink) {
    const std::string name = prefix + "SINK_COMMAND";
    const auto line = variable(reading, name.c_str());
    if (!line) return;
    const auto words = splitCommandWords(*line);
    if (!words) {
        return fail(reading,
                    name + " is no command (no word, or an unclosed quote): \"" + *line + "\"");
    }
    const auto program = findProgram(words->front(), searchPathOf(process));
    if (!program) {
        return fail(reading, name + ": no executable file \"" + words->front() +
                                 "\" (a name is looked for in PATH)");
    }
    sink.command = *words;
    sink.command.front() = *program;
    sink.commandTimeout = process.sinkCommandTimeout;
    sink.searchPath = searchPathOf(process);
}

// `prefix` is "MURLA_" for the default credential, a named one's own otherwise. The
// sink's other settings without the path are a mistake worth a warning, nothing more.
std::optional<SinkSettings> readSink(Reading& reading, const std::string& prefix,
                                     const ProcessSettings& process) {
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
        if (const auto parsed = asFileMode(mode, 0)) {
            sink.mode = parsed.value();
        } else {
            fail(reading, modeName + " is not an octal file mode such as 0640: \"" + mode + "\"");
        }
    }
    readSinkOwnership(reading, prefix, sink);
    readSinkCommand(reading, prefix, process, sink);
    return sink;
}

void readDefaultSink(Reading& reading, const SettingRow&, Settings& settings) {
    settings.process.sink = readSink(reading, "MURLA_", settings.process);
    settings.service.sinks = settings.service.sinks || settings.process.sink.has_value();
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
                                  const ProcessSettings& process) {
    const std::string prefix = variablePrefixOf(name);
    return {.name = std::string(name),
            .clientId = value(reading, (prefix + "CLIENT_ID").c_str()),
            .secret = {.secret = value(reading, (prefix + "CLIENT_SECRET").c_str()),
                       .secretFile = value(reading, (prefix + "CLIENT_SECRET_FILE").c_str()),
                       .credentialsDirectory = process.secret.credentialsDirectory,
                       .variablePrefix = prefix,
                       .credential = "client_secret_" + std::string(name)},
            .accessRules = readAccessRulesOf(reading, prefix),
            .sink = readSink(reading, prefix, process)};
}

// "default" labels the default credential in metrics and on the admin port: no named
// one may take it. A list that cannot be read names no credential.
CredentialsSettings readCredentials(Reading& reading, const ProcessSettings& process) {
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
        credentials.named.push_back(readCredential(reading, name, process));
    }
    return credentials;
}

void readNamedCredentials(Reading& reading, const SettingRow&, Settings& settings) {
    settings.credentials = readCredentials(reading, settings.process);
    for (const CredentialSettings& named : settings.credentials.named) {
        settings.service.sinks = settings.service.sinks || named.sink.has_value();
    }
}

// Only for this process: WATCHDOG_PID, when set, must name it.
void readWatchdog(Reading& reading, const SettingRow& row, Settings& settings) {
    const std::string pid = value(reading, "WATCHDOG_PID");
    if (!pid.empty() && parseDecimal(pid) != static_cast<std::uint64_t>(::getpid())) return;
    const auto usec =
        parseDecimal(value(reading, row.name), std::numeric_limits<std::int64_t>::max());
    if (usec && *usec > 0) {
        settings.serviceManager.watchdogInterval = std::chrono::microseconds(*usec);
    }
}

void readServiceAccessRules(Reading& reading, const SettingRow&, Settings& settings) {
    settings.service.accessRules = readAccessRulesOf(reading, "MURLA_");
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

// Set, even to the empty text, it is the whole list: an operator can trust no one.
void readTrustedProxies(Reading& reading, const SettingRow& row, Settings& settings) {
    const auto listed = variable(reading, row.name);
    if (!listed) return;
    HttpSettings& http = settings.http;
    http.trustedProxies = parseTrustedProxies(*listed, http.ignoredProxies);
    if (!http.ignoredProxies.empty()) warn(reading, ignoredProxiesText(http.ignoredProxies));
}

// As chooseProxy picks among the proxy variables.
void readProxy(Reading& reading, const SettingRow&, Settings& settings) {
    const auto lookup = [&reading](const char* name) { return value(reading, name); };
    settings.fetch.proxy = chooseProxy(kTokenHost, kTokenPort, lookup);
}

// A day at most: a longer bound would keep a refused token served for longer.
constexpr std::uint64_t kMaxRenewIntervalSeconds = 86'400;
// Below 10^12 s, so that any sum with a clock's seconds stays far from overflow.
constexpr std::uint64_t kMaxRefreshSeconds = 999'999'999'999;
constexpr std::uint64_t kMaxTimeLimitSeconds = 1'000'000'000;
// A stop asked for with a malformed limit still stops in order, within the packaged limit.
constexpr std::int64_t kDefaultStopTimeout = 10;
constexpr std::uint64_t kMaxIoThreads = 256;
constexpr std::uint64_t kMaxSinkCommandSeconds = 86'400;
constexpr std::uint64_t kMaxWaitersBound = 1'000'000;

constexpr const char* kNotSeconds =
    "{name}=\"{value}\" is not a whole number of seconds; using {fallback} seconds";

using Process = ProcessSettings;
using Service = ServiceSettings;
using Http = HttpSettings;
using Serving = ServingSettings;

// Every setting, in the order read, which is the order of their problems. Adding one is
// one row here, its field in its room's record and its user.
constexpr SettingRow kSettingRows[] = {
    // The process: MURLA_CONFIG_EXIT_STATUS first, as it gives every fatal problem's status.
    {.name = "MURLA_CONFIG_EXIT_STATUS", .read = readConfiguredStatus},
    // Nothing else may precede its line, so it bypasses every writer.
    {.name = "MURLA_MODE",
     .read = typed<asRunMode, &Settings::process, &Process::mode>,
     .onProblem = {.ownStatus = 2, .bareLine = true},
     .problem = "murla mode unknown: {value}"},
    {.name = "JOURNAL_STREAM", .read = typed<asText, &Settings::process, &Process::journalStream>},
    // A format a pipeline cannot read would lose its lines without a word: fatal.
    {.name = "MURLA_LOG_FORMAT",
     .read = typed<asLogFormat, &Settings::process, &Process::logFormat>,
     .onProblem = kFatal,
     .problem = "{name} is neither text nor json: \"{value}\""},
    {.name = "CLIENT_ID", .read = typed<asText, &Settings::process, &Process::clientId>},
    {.name = "CLIENT_SECRET",
     .read = typed<asText, &Settings::process, &Process::secret, &SecretSources::secret>},
    {.name = "CLIENT_SECRET_FILE",
     .read = typed<asText, &Settings::process, &Process::secret, &SecretSources::secretFile>},
    {.name = "CREDENTIALS_DIRECTORY",
     .read =
         typed<asText, &Settings::process, &Process::secret, &SecretSources::credentialsDirectory>},
    // The sinks: what every sink's command takes, then the default credential's.
    {.name = "PATH", .read = typed<asText, &Settings::process, &Process::searchPath>},
    {.name = "MURLA_SINK_COMMAND_TIMEOUT",
     .read = typed<asLimit, &Settings::process, &Process::sinkCommandTimeout>,
     .bound = kMaxSinkCommandSeconds,
     .onProblem = kFatal,
     .problem = "{name} is not a whole number of seconds from 1 to {bound}: \"{value}\""},
    {.name = "MURLA_SINK", .read = readDefaultSink},
    // The named credentials, each with variables of its own.
    {.name = "MURLA_CREDENTIALS", .read = readNamedCredentials},
    // The service manager.
    {.name = "NOTIFY_SOCKET",
     .read = typed<asText, &Settings::serviceManager, &ServiceManagerSettings::notifySocket>},
    {.name = "WATCHDOG_USEC", .read = readWatchdog},
    // The service.
    {.name = "MURLA_ADMIN_ADDRESS",
     .read = typed<asAdminAddress, &Settings::service, &Service::adminAddress>,
     .onProblem = kFatal,
     .problem = "{name} \"{value}\" is not host:port: {why}"},
    // The value may be meant as a shared secret: it is never echoed.
    {.name = "MURLA_REQUIRE_HEADER",
     .read = typed<asRequiredHeader, &Settings::service, &Service::requiredHeader>,
     .onProblem = kFatal,
     .problem = "{name} is not \"Name: value\" (a header name, a colon and a non-empty value)"},
    {.name = "MURLA_RENEW_ENDPOINT",
     .read = typed<asFlag, &Settings::service, &Service::renewEndpoint>,
     .onProblem = kFatal,
     .problem = "{name} is neither 1 nor 0: \"{value}\""},
    {.name = "MURLA_ADMIN_RENEW_FROM_ANY",
     .read = typed<asFlag, &Settings::service, &Service::adminRenewFromAny>,
     .onProblem = kFatal,
     .problem = "{name} is neither 1 nor 0: \"{value}\""},
    {.name = "MURLA_RENEW_MIN_INTERVAL",
     .read = typed<asSeconds, &Settings::service, &Service::renewMinInterval>,
     .bound = kMaxRenewIntervalSeconds,
     .onProblem = kFatal,
     .problem = "{name} is not a whole number of seconds from 0 to {bound}: \"{value}\""},
    {.name = "MURLA_WAIT_FOR_CHANGE",
     .read = typed<asFlag, &Settings::service, &Service::waitForChange>,
     .onProblem = kFatal,
     .problem = "{name} is neither 1 nor 0: \"{value}\""},
    {.name = "MURLA_MAX_WAITERS",
     .read = typed<asCount, &Settings::service, &Service::maxWaiters>,
     .bound = kMaxWaitersBound,
     .onProblem = kFatal,
     .problem = "{name} is not a whole number from 1 to {bound}: \"{value}\""},
    // With MURLA_ALLOWED_GROUPS.
    {.name = "MURLA_ALLOWED_USERS", .read = readServiceAccessRules},
    {.name = "MURLA_AUDIT_LOG", .read = typed<asText, &Settings::service, &Service::auditLog>},
    // The renewals.
    {.name = "MURLA_REFRESH_BEFORE",
     .read = typed<asSeconds, &Settings::renewals, &RenewalSettings::refreshBefore>,
     .bound = kMaxRefreshSeconds,
     .problem = "{name} is not a whole number of seconds: \"{value}\"; nothing is renewed in the "
                "background"},
    {.name = "MURLA_SHARED_RENEWAL",
     .read = typed<asFlag, &Settings::renewals, &RenewalSettings::sharedRenewal>,
     .problem = "{name} is neither 1 nor 0: \"{value}\"; every renewal fetches on its own"},
    // HTTP and serving.
    {.name = "MURLA_HEADER_TIMEOUT",
     .read = typed<asSeconds, &Settings::http, &Http::headerTimeout>,
     .bound = kMaxTimeLimitSeconds,
     .problem = kNotSeconds},
    {.name = "MURLA_KEEPALIVE_TIMEOUT",
     .read = typed<asSeconds, &Settings::http, &Http::keepAliveTimeout>,
     .bound = kMaxTimeLimitSeconds,
     .problem = kNotSeconds},
    {.name = "MURLA_SEND_TIMEOUT",
     .read = typed<asSeconds, &Settings::http, &Http::sendTimeout>,
     .bound = kMaxTimeLimitSeconds,
     .problem = kNotSeconds},
    {.name = "MURLA_BODY_TIMEOUT",
     .read = typed<asSeconds, &Settings::http, &Http::bodyTimeout>,
     .bound = kMaxTimeLimitSeconds,
     .problem = kNotSeconds},
    {.name = "MURLA_STOP_TIMEOUT",
     .read = typed<asSeconds, &Settings::serving, &Serving::stopTimeout>,
     .bound = kMaxTimeLimitSeconds,
     .fallback = kDefaultStopTimeout,
     .problem = kNotSeconds},
    {.name = "TRUSTED_PROXIES", .read = readTrustedProxies},
    {.name = "PORT", .read = typed<asText, &Settings::serving, &Serving::port>},
    {.name = "MURLA_LISTEN_ADDRESS",
     .read = typed<asText, &Settings::serving, &Serving::listenAddress>},
    {.name = "MURLA_SOCKET_MODE",
     .read = typed<asFileMode, &Settings::serving, &Serving::socketMode>,
     .onProblem = kFatal,
     .problem = "{name} is not an octal file mode such as 0660: \"{value}\""},
    {.name = "MURLA_SOCKET_GROUP",
     .read = typed<asGroup, &Settings::serving, &Serving::socketGroup>,
     .onProblem = kFatal,
     .problem = "{name}: no such group: \"{value}\""},
    {.name = "MURLA_ACCESS_LOG_BUFFERED",
     .read = typed<asOn, &Settings::http, &Http::accessLogBuffered>},
    {.name = "MURLA_ACCESS_LOG_FORMAT",
     .read = typed<asLogFormat, &Settings::http, &Http::accessLogFormat>,
     .onProblem = kFatal,
     .problem = "{name} is neither text nor json: \"{value}\""},
    {.name = "MURLA_IO_THREADS",
     .read = typed<asCount, &Settings::serving, &Serving::ioThreads>,
     .bound = kMaxIoThreads,
     .problem =
         "{name}=\"{value}\" is not a whole number from 1 to {bound}; using one io thread per CPU "
         "the process may use"},
    // The fetch: the proxy with the other proxy variables.
    {.name = "HTTPS_PROXY", .read = readProxy},
    {.name = "SSL_CERT_FILE", .read = typed<asText, &Settings::fetch, &FetchSettings::certFile>},
    {.name = "SSL_CERT_DIR", .read = typed<asText, &Settings::fetch, &FetchSettings::certDir>},
};

}  // namespace

Settings readSettings(const Environment& environment) {
    Settings settings;
    Reading reading{.environment = environment, .problems = settings.problems};
    for (const SettingRow& row : kSettingRows)
        row.read(reading, row, settings);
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

#pragma once
// Every setting the service takes from its environment, read at one place, once, at
// start, into typed values, and handed from there part by part to the room that uses
// it. Nothing else reads the environment (libsystemd's socket activation and sd_notify
// read theirs themselves).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/run_mode.h"
#include "server/http/http_settings.h"
#include "server/serving/serving_settings.h"
#include "service/settings.h"
#include "service_manager/service_manager.h"
#include "startup/client_secret.h"
#include "token/fetch_settings.h"
#include "token/renewal.h"
#include "token/sink.h"

namespace murla {

// What the start sequence itself takes.
struct ProcessSettings {
    RunMode mode = RunMode::Debug;  // MURLA_MODE
    std::string journalStream{};    // JOURNAL_STREAM, for the logger and the HTTP layer
    logging::LogFormat logFormat = logging::LogFormat::Text;  // MURLA_LOG_FORMAT
    // MURLA_CONFIG_EXIT_STATUS, else 1: the status of a setting that cannot be read.
    int unreadableStatus = 1;
    std::string clientId{};              // CLIENT_ID
    SecretSources secret{};              // CLIENT_SECRET, CLIENT_SECRET_FILE, CREDENTIALS_DIRECTORY
    std::optional<SinkSettings> sink{};  // MURLA_SINK and MURLA_SINK_*: the default credential's
    // What every sink's command takes: the service's PATH, and MURLA_SINK_COMMAND_TIMEOUT.
    std::string searchPath{};
    std::chrono::seconds sinkCommandTimeout{30};
};

// One named credential's settings, under variable names of its own: the name
// upper-cased with '-' as '_', e.g. MURLA_CREDENTIAL_OCR_CLIENT_ID.
struct CredentialSettings {
    std::string name{};      // as MURLA_CREDENTIALS lists it
    std::string clientId{};  // MURLA_CREDENTIAL_<NAME>_CLIENT_ID
    // MURLA_CREDENTIAL_<NAME>_CLIENT_SECRET, MURLA_CREDENTIAL_<NAME>_CLIENT_SECRET_FILE,
    // the credential client_secret_<name> in CREDENTIALS_DIRECTORY
    SecretSources secret{};
    // MURLA_CREDENTIAL_<NAME>_ALLOWED_USERS and _ALLOWED_GROUPS: either set, they take
    // the place of MURLA_ALLOWED_USERS and MURLA_ALLOWED_GROUPS for this credential.
    std::optional<AccessRules> accessRules{};
    std::optional<SinkSettings> sink{};  // MURLA_CREDENTIAL_<NAME>_SINK and its _SINK_*
};

// MURLA_CREDENTIALS: whether it is set, and each name's settings in the order listed.
struct CredentialsSettings {
    bool listed = false;
    std::vector<CredentialSettings> named{};
};

// A setting that is not obeyed as written, in the words of its log line.
struct SettingProblem {
    std::string text;
    // 0: a warning, the setting read as unset. Otherwise the start ends with this
    // status, on a fatal line, or on a bare one (see logging::endWithBareLine).
    int exitStatus = 0;
    bool bareLine = false;
};

struct Settings {
    ProcessSettings process{};
    CredentialsSettings credentials{};        // MURLA_CREDENTIALS, MURLA_CREDENTIAL_<NAME>_*
    ServiceManagerSettings serviceManager{};  // NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID
    ServiceSettings service{};   // MURLA_ADMIN_ADDRESS, MURLA_REQUIRE_HEADER, MURLA_RENEW_*
    RenewalSettings renewals{};  // MURLA_REFRESH_BEFORE, MURLA_SHARED_RENEWAL
    HttpSettings http{};         // TRUSTED_PROXIES, the time limits, MURLA_ACCESS_LOG_*
    ServingSettings serving{};   // PORT, MURLA_LISTEN_ADDRESS, MURLA_IO_THREADS, MURLA_STOP_TIMEOUT
    FetchSettings fetch{};       // the proxy variables, SSL_CERT_FILE, SSL_CERT_DIR
    std::vector<SettingProblem> problems{};  // in the order the settings are read
};

// One variable's value as getenv gives it: nullptr when unset.
using Environment = std::function<const char*(const char* name)>;

// Reads every setting from the process's environment, or from `environment`.
Settings readSettings();
Settings readSettings(const Environment& environment);

// Ends the start on the first problem that has an exit status, if any.
void endOnFatalSetting(const std::vector<SettingProblem>& problems);
// One warning line for each problem that has none.
void warnOfSettings(const std::vector<SettingProblem>& problems);

}  // namespace murla

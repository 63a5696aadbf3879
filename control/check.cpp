// Every problem is said, not only the first: the status is the one of the first that
// would end the start, as the service ends on it.

#include "control/check.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "logging/standard_logger.h"
#include "server/net/listen.h"
#include "server/net/unix_listen.h"
#include "service/credentials.h"
#include "startup/start_checks.h"

namespace murla::control {
namespace {

// Runs the start's checks on a set of settings and tells the outcome: problems are reported as
// they are found, and one summary line goes to standard output at the end. Each check hands its
// problem to say(), which counts it in the one Tally and keeps the first fatal status. That status
// is both the result and the choice between the two forms of the summary. The credentials are made
// once, checked, and then read again to describe what would run.
struct Tally {
    int status = 0;  // the first fatal problem's
    int problems = 0;
    int warnings = 0;
};

// An exit status of 0 marks a problem as a warning, which is counted apart and leaves the final
// status alone.
void say(Tally& tally, const SettingProblem& problem) {
    if (problem.exitStatus == 0) {
        ++tally.warnings;
        logging::warning(problem.text);
        return;
    }
    ++tally.problems;
    // Later fatal problems are still counted but do not replace the status: after 6 and then 64 it
    // stays 6.
    if (tally.status == 0) tally.status = problem.exitStatus;
    if (problem.bareLine) {
        logging::writeLine(2, problem.text + "\n");
    } else {
        logging::logAt(logging::Level::Fatal, problem.text);
    }
}

std::string idList(const std::vector<std::uint32_t>& ids) {
    std::string text;
    for (const std::uint32_t id : ids)
        text.append(text.empty() ? "" : ",").append(std::to_string(id));
    return text;
}

// Without rules the text is empty, label included, so that the caller can leave the entry out. The
// label a with users 10 and 20 gives "a users 10,20".
std::string rulesText(const std::string& label, const std::optional<AccessRules>& rules) {
    if (!rules) return {};
    std::string text = label;
    if (!rules->users.empty()) text += " users " + idList(rules->users);
    if (!rules->groups.empty()) text += " groups " + idList(rules->groups);
    return text;
}

std::string listenText(const ServingSettings& serving) {
    if (serving.listenAddress.starts_with(kUnixScheme)) return serving.listenAddress;
    return tcpListenAddress(serving.listenAddress,
                            serving.port.empty() ? std::string(kDefaultPort) : serving.port);
}

// What would run, by name and place only.
std::string summary(const Settings& settings, const Credentials& credentials) {
    std::string labels;
    std::string rules;
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        const std::string label = labelOf(*keeper);
        labels.append(labels.empty() ? "" : ", ").append(label);
        const CredentialSettings* named = namedSettingsOf(*keeper, settings);
        // A credential's own rules replace the service-wide ones as a whole; the two are not
        // merged. A keeper without settings of its own gets the service-wide ones.
        const std::string own = rulesText(
            label, named && named->accessRules ? named->accessRules : settings.service.accessRules);
        if (!own.empty()) rules.append(rules.empty() ? "" : "; ").append(own);
    }
    const ServiceSettings& service = settings.service;
    std::string line = "credentials " + labels + "; listen " + listenText(settings.serving);
    if (service.adminAddress) {
        line += "; admin " + tcpListenAddress(service.adminAddress->host,
                                              std::to_string(service.adminAddress->port));
    }
    if (!rules.empty()) line += "; rules " + rules;
    // The header's value may be a shared secret: its name only.
    if (service.requiredHeader) line += "; header guard " + service.requiredHeader->name;
    if (service.renewEndpoint) line += "; renew endpoint";
    if (!service.auditLog.empty()) line += "; trail " + service.auditLog;
    return line;
}

std::string counted(int count, const char* one) {
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

int checkStart(const Settings& settings) {
    Tally tally;
    // The same list is gone through twice: fatal problems here, warnings only after the
    // credentials' checks. Joining the loops would change the order of the lines.
    for (const SettingProblem& problem : settings.problems) {
        if (problem.exitStatus != 0) say(tally, problem);
    }
    if (const auto problem = auditTrailProblem(settings)) say(tally, *problem);
    Credentials credentials = makeCredentials(settings);
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers) {
        if (const auto problem = takeClientSecret(*keeper, settings)) say(tally, *problem);
        // Only whether the secret can be taken matters here, and the summary does not use it, so
        // it is dropped at once.
        keeper->clientSecret.clear();
    }
    for (const SettingProblem& problem : settings.problems) {
        if (problem.exitStatus == 0) say(tally, problem);
    }
    if (const auto problem = listenAddressProblem(settings)) say(tally, *problem);

    std::string line = "murlactl check: ";
    // What would run is described only when no fatal problem was found; warnings alone still give
    // "ok", with their count at the end.
    if (tally.status != 0) {
        line += "the start would end with status " + std::to_string(tally.status) + ": " +
                counted(tally.problems, "problem");
    } else {
        line += "ok: " + summary(settings, credentials);
    }
    if (tally.warnings > 0) line += " (" + counted(tally.warnings, "warning") + ")";
    std::printf("%s\n", line.c_str());
    return tally.status;
}

}  // namespace murla::control

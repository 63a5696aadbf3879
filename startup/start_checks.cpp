// The start's own checks beside the settings' problems, each one the single place of its
// rule: the service runs it on its way to serving, murlactl check on its own.

#include "startup/start_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <string>

#include "audit/audit_log.h"
#include "server/net/listen.h"
#include "server/net/unix_listen.h"
#include "text/result.h"

namespace murla {
namespace {

// A null from namedSettingsOf marks the default credential, whose sources are in the process
// settings. The reference points into `settings`, which must outlive it.
const SecretSources& secretSourcesOf(const TokenKeeper& keeper, const Settings& settings) {
    const CredentialSettings* named = namedSettingsOf(keeper, settings);
    return named ? named->secret : settings.process.secret;
}

std::string errorText(int error) {
    return boost::system::error_code(error, boost::system::system_category()).message();
}

// The line the service ends with when it cannot listen.
SettingProblem listenProblem(const std::string& failure, int status) {
    return {.text = "HTTP server stopped: " + failure, .exitStatus = status};
}

// The socket's own checks, then the steps before bind that could fail now: what the
// service's listen would say.
std::optional<SettingProblem> unixSocketProblem(const std::string& path, int unreadable) {
    // The prefix opens every message from here, fatal or warning, so each names the socket path in
    // full.
    const std::string prefix = "listen unix " + path + ": ";
    if (const auto unusable = unusableSocketPath(path)) {
        return listenProblem(prefix + *unusable, unreadable);
    }
    struct stat there {};
    // Whatever is at the path already ends these checks without a problem. As lstat doesn't follow
    // links, a dangling symbolic link counts as there too.
    if (::lstat(path.c_str(), &there) == 0) return std::nullopt;
    // Only ENOENT lets the check go on to the folder. Any other error ends the start with status 1
    // instead of `unreadable`: the path passed its own checks, and it is the system that refused
    // the look-up.
    if (errno != ENOENT) return listenProblem(prefix + "lstat: " + errorText(errno), 1);
    // The folder is all that precedes the last slash, but at least one character:
    // "/run/murla/a.sock" gives "/run/murla", while "/a.sock" has its slash at 0 and gives "/"
    // instead of an empty path.
    const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    if (::stat(folder.c_str(), &there) != 0 && errno == ENOENT) {
        // No exitStatus is set, so it stays 0 and this is a warning: the folder may still be made
        // before the service starts.
        return SettingProblem{.text = prefix + "its folder " + folder +
                                      " is not there now; it must be made before the start"};
    }
    return std::nullopt;
}

}  // namespace

Credentials makeCredentials(const Settings& settings) {
    Credentials credentials{.named = settings.credentials.listed};
    const ProcessSettings& process = settings.process;
    const bool defaultUnset = process.clientId.empty() && !anySecretSource(process.secret);
    // The default keeper is left out only when MURLA_CREDENTIALS is set and neither a default id
    // nor a default secret source is given. With a lone CLIENT_ID it is still made, so that
    // takeClientSecret can report the missing half.
    if (!credentials.named || !defaultUnset) {
        credentials.keepers.push_back(std::make_unique<TokenKeeper>());
        credentials.keepers.back()->clientId = process.clientId;
    }
    for (const CredentialSettings& named : settings.credentials.named) {
        credentials.keepers.push_back(std::make_unique<TokenKeeper>());
        credentials.keepers.back()->name = named.name;
        credentials.keepers.back()->clientId = named.clientId;
    }
    // Runs after all keepers are in the list, so the default and the named ones get the same fetch
    // settings.
    for (const std::unique_ptr<TokenKeeper>& keeper : credentials.keepers)
        keeper->fetch = settings.fetch;
    return credentials;
}

// Matches by the name makeCredentials copied into the keeper; the default keeper is given none
// there. The pointer leads into `settings.credentials.named` and is good only while that vector is
// unchanged.
const CredentialSettings* namedSettingsOf(const TokenKeeper& keeper, const Settings& settings) {
    for (const CredentialSettings& named : settings.credentials.named) {
        if (named.name == keeper.name) return &named;
    }
    return nullptr;
}

std::optional<SettingProblem> takeClientSecret(TokenKeeper& keeper, const Settings& settings) {
    const SecretSources& sources = secretSourcesOf(keeper, settings);
    const Result<std::string> secret = readClientSecret(sources);
    // A failed read leaves the keeper's secret as it was; its reason goes into the line below.
    if (secret) keeper.clientSecret = secret.value();
    if (!keeper.clientId.empty() && !keeper.clientSecret.empty()) return std::nullopt;
    // Three endings are possible: the failure's own text, the missing sources for a named
    // credential that has its id, or nothing, which leaves the plain request for both variables.
    std::string reason = secret ? "" : ": " + secret.failure().text;
    // A named credential whose id is set is told which secret is missing.
    if (secret && !keeper.name.empty() && !keeper.clientId.empty())
        reason = ": " + missingSecret(sources);
    const std::string& prefix = sources.variablePrefix;
    return SettingProblem{.text = "Please set environment variable " + prefix + "CLIENT_ID and " +
                                  prefix + "CLIENT_SECRET" + reason,
                          .exitStatus = settings.process.unreadableStatus};
}

std::optional<SettingProblem> auditTrailProblem(const Settings& settings) {
    const std::string& path = settings.service.auditLog;
    // With no path set there is no file to probe.
    if (path.empty()) return std::nullopt;
    if (const Result<void> probed = probeAuditLog(path); !probed) {
        return SettingProblem{.text = probed.failure().text,
                              .exitStatus = settings.process.unreadableStatus};
    }
    return std::nullopt;
}

std::optional<SettingProblem> listenAddressProblem(const Settings& settings) {
    const ServingSettings& serving = settings.serving;
    const int unreadable = settings.process.unreadableStatus;
    // The scheme is cut off, so unixSocketProblem gets the bare path. The port plays no part in
    // this branch.
    if (serving.listenAddress.starts_with(kUnixScheme)) {
        return unixSocketProblem(serving.listenAddress.substr(kUnixScheme.size()), unreadable);
    }
    // An empty port falls back to kDefaultPort before the address is put together, so the parser
    // sees the complete address.
    const std::string address = tcpListenAddress(
        serving.listenAddress, serving.port.empty() ? std::string(kDefaultPort) : serving.port);
    if (const Result<ListenAddress> parsed = parseListenAddress(address); !parsed) {
        return listenProblem(parsed.failure().text, unreadable);
    }
    return std::nullopt;
}

}  // namespace murla

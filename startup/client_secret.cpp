// The client secret is best kept out of the environment, which /proc shows to root and
// to the service's own user: a file or a systemd credential serves too. Exactly one
// source may be given, so that a forgotten CLIENT_SECRET never silently wins or loses.

#include "startup/client_secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "system/read_file.h"
#include "system/write_all.h"

namespace murla {
namespace {

// Far above any real secret; a bound so that a wrong path cannot make start-up read
// without end.
constexpr std::size_t kSecretFileLimit = 64 * 1024;

// Readable beyond the service's own user and group, the secret is no longer only the
// service's: said once at start, and the file is still used.
void warnIfReadableByOthers(const std::string& named, const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    const bool others = (status.st_mode & S_IROTH) != 0 ||
                        ((status.st_mode & S_IRGRP) != 0 && status.st_gid != ::getegid());
    if (!others) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    logging::warning(named + " is readable by other users (mode " + mode +
                     "): give it to the service's user with mode 0400");
}

Result<std::string> readSecretFile(const std::string& what, const std::string& path) {
    FileRead file = readRegularFile(path, kSecretFileLimit);
    const std::string named = what + " " + path;
    if (file.notRegular || file.directory || file.operation == "stat") {
        return Failure{named + ": not a regular file"};
    }
    if (file.error == EFBIG && file.operation == "read") {
        return Failure{named + ": longer than " + std::to_string(kSecretFileLimit) + " bytes"};
    }
    if (file.error != 0) {
        return Failure{named + ": " + describeError(file.error)};
    }
    if (file.content.ends_with('\n')) file.content.pop_back();
    if (file.content.empty()) return Failure{named + " is empty"};
    warnIfReadableByOthers(named, path);
    return std::move(file.content);
}

// The credential counts as given only when its file is there: the packaged unit asks
// for it in every installation, and systemd leaves it out when it has none.
std::optional<std::string> credentialPath(const std::string& directory,
                                          const std::string& credential) {
    if (directory.empty()) return std::nullopt;
    const std::string path = directory + "/" + credential;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
    return path;
}

std::string joinNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

bool anySecretSource(const SecretSources& sources) {
    return !sources.secret.empty() || !sources.secretFile.empty() ||
           credentialPath(sources.credentialsDirectory, sources.credential).has_value();
}

Result<std::string> readClientSecret(const SecretSources& sources) {
    const std::string& inline_ = sources.secret;
    const std::string& filePath = sources.secretFile;
    const std::optional<std::string> credential =
        credentialPath(sources.credentialsDirectory, sources.credential);
    const std::string secretVariable = sources.variablePrefix + "CLIENT_SECRET";
    const std::string fileVariable = secretVariable + "_FILE";

    std::vector<std::string> given;
    if (!inline_.empty()) given.push_back(secretVariable);
    if (!filePath.empty()) given.push_back(fileVariable);
    if (credential) given.push_back("the credential " + sources.credential);
    if (given.size() > 1) {
        return Failure{joinNames(given) + (given.size() == 2 ? " are both" : " are all") +
                       " given; set only one"};
    }

    if (!filePath.empty()) {
        return readSecretFile(fileVariable, filePath);
    }
    if (credential) {
        return readSecretFile("credential", *credential);
    }
    return inline_;
}

std::string missingSecret(const SecretSources& sources) {
    const std::string secretVariable = sources.variablePrefix + "CLIENT_SECRET";
    std::string text = "no client secret: " + secretVariable + ", " + secretVariable +
                       "_FILE and the credential " + sources.credential + " are all unset (";
    if (sources.credentialsDirectory.empty()) {
        return text + "no CREDENTIALS_DIRECTORY: the service manager passes no credential " +
               sources.credential + ")";
    }
    return text + "credential " + sources.credentialsDirectory + "/" + sources.credential + ": " +
           describeError(ENOENT) + ")";
}

}  // namespace murla

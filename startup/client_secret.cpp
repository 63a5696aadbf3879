// The client secret is best kept out of the environment, which /proc shows to root and
// to the service's own user: a file or a systemd credential serves too. Exactly one
// source may be given, so that a forgotten CLIENT_SECRET never silently wins or loses.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "startup/startup.h"
#include "text/text.h"

namespace murla {
namespace {

// Far above any real secret; a bound so that a wrong path cannot make start-up read
// without end.
constexpr std::size_t kSecretFileLimit = 64 * 1024;

struct FileRead {
    std::string content;
    std::string problem;
};

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

FileRead readSecretFile(const std::string& what, const std::string& path) {
    FileRead read;
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) {
        read.problem = what + " " + path + ": " + describeError(errno);
        return read;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        read.problem = what + " " + path + ": not a regular file";
        return read;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            read.problem = what + " " + path + ": " + describeError(errno);
            return read;
        }
        if (n == 0) break;
        read.content.append(buffer, static_cast<std::size_t>(n));
        if (read.content.size() > kSecretFileLimit) {
            read.problem =
                what + " " + path + ": longer than " + std::to_string(kSecretFileLimit) + " bytes";
            read.content.clear();
            return read;
        }
    }
    if (read.content.ends_with('\n')) read.content.pop_back();
    if (read.content.empty()) read.problem = what + " " + path + " is empty";
    return read;
}

// The credential counts as given only when its file is there: the packaged unit asks
// for it in every installation, and systemd leaves it out when it has none.
std::optional<std::string> credentialPath(const std::string& directory) {
    if (directory.empty()) return std::nullopt;
    const std::string path = directory + "/client_secret";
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

ClientSecret readClientSecret(const SecretSources& sources) {
    const std::string& inline_ = sources.secret;
    const std::string& filePath = sources.secretFile;
    const std::optional<std::string> credential = credentialPath(sources.credentialsDirectory);

    std::vector<std::string> given;
    if (!inline_.empty()) given.emplace_back("CLIENT_SECRET");
    if (!filePath.empty()) given.emplace_back("CLIENT_SECRET_FILE");
    if (credential) given.emplace_back("the credential client_secret");
    if (given.size() > 1) {
        return {"", joinNames(given) + (given.size() == 2 ? " are both" : " are all") +
                        " given; set only one"};
    }

    if (!filePath.empty()) {
        FileRead read = readSecretFile("CLIENT_SECRET_FILE", filePath);
        return {std::move(read.content), std::move(read.problem)};
    }
    if (credential) {
        FileRead read = readSecretFile("credential", *credential);
        return {std::move(read.content), std::move(read.problem)};
    }
    return {inline_, ""};
}

}  // namespace murla

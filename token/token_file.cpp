#include "token/token_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "logging/logging.h"
#include "system/read_file.h"
#include "system/unique_fd.h"
#include "system/write_all.h"
#include "text/result.h"
#include "token/instant.h"
#include "token/token_json.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla {
namespace {

constexpr int kMaxLinkHops = 40;
// A real token file holds a few hundred bytes.
constexpr std::size_t kMaxTokenFileSize = 1 << 20;
constexpr std::string_view kTempSuffix = "XXXXXX";

Failure failure(std::string_view operation, std::string_view path, int error) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += describeError(error);
    return Failure{std::move(text)};
}

// Only a regular file is read, and only so much of it: a FIFO would hold the start
// before the port opens, and a link to /dev/zero would read until memory runs out.
// A directory fails as a read, which is the error its warning names.
Result<std::string> readWholeFile(const std::string& path) {
    FileRead read = readRegularFile(path, kMaxTokenFileSize);
    if (read.notRegular) {
        return Failure{"open " + path + ": not a regular file"};
    }
    if (read.error != 0) {
        return failure(read.operation, path, read.error);
    }
    return std::move(read.content);
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file that a write replaces: the token file itself, or, when it is a symbolic
// link, the file at the end of the links, so that the link survives the rename.
Result<std::string> resolveTarget(const std::string& tokenFile) {
    std::string path = tokenFile;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return path;
        }
        std::string link(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1,
                         '\0');
        const ssize_t length = ::readlink(path.c_str(), link.data(), link.size());
        if (length < 0) {
            return failure("readlink", path, errno);
        }
        if (static_cast<std::size_t>(length) >= link.size()) {
            return failure("readlink", path, ENAMETOOLONG);
        }
        link.resize(static_cast<std::size_t>(length));
        path = link.front() == '/' ? link : directoryOf(path) + "/" + link;
    }
    return failure("resolve", tokenFile, ELOOP);
}

// A new file beside the target that disappears unless it was renamed into place.
struct TempFile {
    std::string path;
    UniqueFd file;
    bool renamed = false;

    TempFile(std::string name, int fd) : path(std::move(name)), file(fd) {}
    TempFile(TempFile&&) = delete;
    ~TempFile() {
        if (!renamed && !path.empty()) {
            ::unlink(path.c_str());
        }
    }
};

// An existing file keeps its permission bits and, when this process may, its owner.
// A new one keeps the 0600 that mkostemp created, less the file-creation mask.
Result<void> takeOverAttributes(TempFile& temp, const std::string& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0) {
        return {};
    }
    struct stat created {};
    if (::fstat(temp.file.get(), &created) == 0 &&
        (created.st_uid != existing.st_uid || created.st_gid != existing.st_gid)) {
        (void)::fchown(temp.file.get(), existing.st_uid, existing.st_gid);
    }
    if (::fchmod(temp.file.get(), existing.st_mode & 07777) != 0) {
        return failure("chmod", temp.path, errno);
    }
    return {};
}

Result<void> syncDirectory(const std::string& directory) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return failure("open", directory, errno);
    }
    if (::fsync(dir.get()) != 0) {
        return failure("fsync", directory, errno);
    }
    return {};
}

struct WriteOutcome {
    Result<void> written;
    bool refusedHere = false;  // the directory does not let this process create a file
};

// Readers of the target see the old content or the new, never a part of either.
WriteOutcome replaceFile(const std::string& target, std::string_view content) {
    const std::string directory = directoryOf(target);
    const std::string pattern =
        directory + "/." + baseNameOf(target) + "." + std::string(kTempSuffix);
    std::string name = pattern;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return {failure("create", pattern, error), error == EACCES || error == EPERM};
    }
    TempFile temp(std::move(name), fd);

    if (Result<void> taken = takeOverAttributes(temp, target); !taken) {
        return {std::move(taken)};
    }
    if (const int error = writeAll(temp.file.get(), content); error != 0) {
        return {failure("write", temp.path, error)};
    }
    if (::fsync(temp.file.get()) != 0) {
        return {failure("fsync", temp.path, errno)};
    }
    if (temp.file.close() != 0) {
        return {failure("close", temp.path, errno)};
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        return {failure("rename", temp.path + " " + target, errno)};
    }
    temp.renamed = true;
    return {syncDirectory(directory)};
}

// Open for writing, truncate, write: the file, device or FIFO stays what it is, with
// its owner and permission bits. Never blocks: a FIFO without a reader fails to open.
Result<void> writeInPlace(const std::string& target, std::string_view content) {
    UniqueFd file(::open(target.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
    if (!file) {
        return failure("open", target, errno);
    }
    if (const int error = writeAll(file.get(), content); error != 0) {
        return failure("write", target, error);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) && ::fsync(file.get()) != 0) {
        return failure("fsync", target, errno);
    }
    if (file.close() != 0) {
        return failure("close", target, errno);
    }
    return {};
}

std::atomic<bool> inPlaceWarned{false};

// Only a regular file, or none, is replaced: a rename onto a device or a FIFO would put
// a token file with the device's permission bits where the device was. The warning comes
// once: every credential's file lies in the one working directory.
Result<void> storeFile(const std::string& target, std::string_view content, logging::About about) {
    struct stat status {};
    const bool replaceable =
        ::lstat(target.c_str(), &status) != 0 ? errno == ENOENT : S_ISREG(status.st_mode);
    if (!replaceable) {
        return writeInPlace(target, content);
    }
    WriteOutcome outcome = replaceFile(target, content);
    if (!outcome.refusedHere) {
        return outcome.written;
    }
    if (!inPlaceWarned.exchange(true)) {
        logging::warning(about, "Token file written in place, without atomic replacement: " +
                                    outcome.written.failure().text);
    }
    return writeInPlace(target, content);
}

bool isTempName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + kTempSuffix.size() || !name.starts_with(prefix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric) {
            return false;
        }
    }
    return true;
}

}  // namespace

void loadToken(TokenKeeper& keeper) {
    logging::info(aboutOf(keeper), "Loading token from local file");
    const Result<std::string> file = readWholeFile(tokenFilePath(keeper));
    if (!file) {
        logging::warning(aboutOf(keeper),
                         "Load json file failed, maybe there " + file.failure().text);
        return;
    }
    Token record;
    // A file that reads only in part still counts: whatever it set is held, and an
    // empty access token or a missing expiry makes the start fetch a new one.
    (void)decodeToken(file.value(), record);
    auto held = makeHeldToken(std::move(record));
    keeper.token.store(held);
    noteTokenHeld(keeper, held->record);
}

namespace {

// The caller holds the keeper's writeMutex. Whether the file now holds the record.
bool writeLocked(const TokenKeeper& keeper, const std::string& content) {
    const Result<std::string> target = resolveTarget(tokenFilePath(keeper));
    const Result<void> written =
        target ? storeFile(target.value(), content, aboutOf(keeper)) : target.failure();
    if (!written) {
        logging::error(aboutOf(keeper), "Write token file failed: " + written.failure().text);
    }
    return written.ok();
}

}  // namespace

StoredToken storeToken(TokenKeeper& keeper, Token record) {
    logging::info(aboutOf(keeper), "Write updated token to file");
    const std::string content = encodeToken(record);
    StoredToken stored{.held = makeHeldToken(std::move(record))};
    const std::lock_guard lock(keeper.writeMutex);
    stored.written = writeLocked(keeper, content);
    keeper.token.store(stored.held);
    return stored;
}

void removeLeftoverTempFiles(const TokenKeeper& keeper) {
    const Result<std::string> target = resolveTarget(tokenFilePath(keeper));
    if (!target) {
        return;
    }
    const std::string directory = directoryOf(target.value());
    const std::string prefix = "." + baseNameOf(target.value()) + ".";
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) {
        return;
    }
    const int dirFd = ::dirfd(listing.get());
    int removed = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!isTempName(entry->d_name, prefix)) {
            continue;
        }
        struct stat status {};
        if (::fstatat(dirFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
            ::unlinkat(dirFd, entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    if (removed > 0) {
        logging::info(aboutOf(keeper), "Removed " + std::to_string(removed) +
                                           " temporary token file(s) left by an interrupted write");
    }
}

bool shouldFetchToken(const TokenKeeper& keeper) {
    const std::shared_ptr<const HeldToken> held = keeper.token.load();
    if (!held || held->record.AccessToken.empty()) {
        return true;
    }
    return held->record.ExpiresTime < now();
}

}  // namespace murla

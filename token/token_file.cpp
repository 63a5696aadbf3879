#include "token/token_file.h"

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
#include "token/file_replacement.h"
#include "token/instant.h"
#include "token/token_json.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla {
namespace {

constexpr int kMaxLinkHops = 40;
// A real token file holds a few hundred bytes.
constexpr std::size_t kMaxTokenFileSize = 1 << 20;
constexpr auto failure = fileFailure;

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

// An existing file keeps its permission bits and, when this process may, its owner.
// A new one keeps the 0600 that mkostemp created, less the file-creation mask.
Result<void> takeOverAttributes(int fd, const std::string& path, const std::string& target) {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0) {
        return {};
    }
    struct stat created {};
    if (::fstat(fd, &created) == 0 &&
        (created.st_uid != existing.st_uid || created.st_gid != existing.st_gid)) {
        (void)::fchown(fd, existing.st_uid, existing.st_gid);
    }
    if (::fchmod(fd, existing.st_mode & 07777) != 0) {
        return failure("chmod", path, errno);
    }
    return {};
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
    Replacement outcome = replaceFile(target, content, [&target](int fd, const std::string& path) {
        return takeOverAttributes(fd, path, target);
    });
    if (!outcome.refusedHere) {
        return outcome.written;
    }
    if (!inPlaceWarned.exchange(true)) {
        logging::warning(about, "Token file written in place, without atomic replacement: " +
                                    outcome.written.failure().text);
    }
    return writeInPlace(target, content);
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
    const int removed = removeReplacementLeftovers(target.value());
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

#include "token/file_replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "system/unique_fd.h"
#include "system/write_all.h"

namespace murla {
namespace {

constexpr std::string_view kTempSuffix = "XXXXXX";

std::string tempPrefixOf(const std::string& target) {
    return directoryOf(target) + "/." + baseNameOf(target) + ".";
}

// A name mkostemp made from the prefix: six letters or digits after it.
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

// A new file beside the target that disappears unless it was renamed into place.
struct TempFile {
    std::string path;
    UniqueFd file;
    bool renamed = false;

    TempFile(std::string name, int fd) : path(std::move(name)), file(fd) {}
    TempFile(TempFile&&) = delete;
    ~TempFile() {
        if (!renamed) {
            ::unlink(path.c_str());
        }
    }
};

Result<void> syncDirectory(const std::string& directory) {
    const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return fileFailure("open", directory, errno);
    }
    if (::fsync(dir.get()) != 0) {
        return fileFailure("fsync", directory, errno);
    }
    return {};
}

}  // namespace

Failure fileFailure(std::string_view operation, std::string_view path, int error) {
    std::string text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += describeError(error);
    return Failure{std::move(text)};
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

Replacement replaceFile(const std::string& target, std::string_view content,
                        const SetAttributes& setAttributes) {
    const std::string pattern = tempPrefixOf(target) + std::string(kTempSuffix);
    std::string name = pattern;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return {fileFailure("create", pattern, error), error == EACCES || error == EPERM};
    }
    TempFile temp(std::move(name), fd);
    if (const int error = writeAll(temp.file.get(), content); error != 0) {
        return {fileFailure("write", temp.path, error)};
    }
    if (::fsync(temp.file.get()) != 0) {
        return {fileFailure("fsync", temp.path, errno)};
    }
    if (Result<void> given = setAttributes(temp.file.get(), temp.path); !given) {
        return {std::move(given)};
    }
    if (temp.file.close() != 0) {
        return {fileFailure("close", temp.path, errno)};
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        return {fileFailure("rename", temp.path + " " + target, errno)};
    }
    temp.renamed = true;
    return {syncDirectory(directoryOf(target))};
}

int removeReplacementLeftovers(const std::string& target) {
    const std::string directory = directoryOf(target);
    const std::string prefix = "." + baseNameOf(target) + ".";
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), ::closedir);
    if (!listing) {
        return 0;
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
    return removed;
}

}  // namespace murla

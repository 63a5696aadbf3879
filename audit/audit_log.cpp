#include "audit/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "audit/fingerprint.h"
#include "logging/logging.h"
#include "system/unique_fd.h"
#include "system/write_all.h"
#include "text/decimal.h"
#include "text/json_string.h"
#include "text/local_time.h"

namespace murla {

struct AuditLog {
    std::string path;  // "-": the logger
    // Lines wait here for the writer thread, so that no answer waits for the disk or for
    // another thread's write; the writer takes all that waits in one go.
    std::mutex mutex;
    std::condition_variable wake;     // lines came, or the end
    std::condition_variable written;  // a batch is out
    std::string pending;
    bool writing = false;
    bool ending = false;
    std::atomic<std::uint64_t> failures{0};
    // The writer thread's own.
    UniqueFd file;
    std::string refusal;  // why the path holds no file it can take, while `file` is none
    std::chrono::steady_clock::time_point checked{};
    std::chrono::steady_clock::time_point warned{};
    bool everWarned = false;
    std::thread writer;
};

namespace {

constexpr std::chrono::seconds kRotationCheck{1};
constexpr std::chrono::minutes kWarningInterval{1};
// Lines waiting for a writer that cannot keep up are bounded: past this, a line is
// dropped and counted as a failed write.
constexpr std::size_t kPendingLimit = 4 << 20;
constexpr std::chrono::milliseconds kGathering{2};

std::string octalMode(mode_t mode) {
    std::string text = "0";
    for (int shift = 6; shift >= 0; shift -= 3)
        text.push_back(static_cast<char>('0' + ((mode >> shift) & 7)));
    return text;
}

// Only a regular file of the service's own user, which no other user may write, takes
// the lines: another user's file, or one that others may write, is a trail that others
// can edit.
Result<void> takeable(int fd) {
    struct stat held {};
    if (::fstat(fd, &held) != 0) return Failure{"stat: " + describeError(errno)};
    if (!S_ISREG(held.st_mode)) return Failure{"a file that is no regular file is there"};
    if (held.st_uid != ::geteuid()) {
        return Failure{"the file belongs to user " + std::to_string(held.st_uid) +
                       ", not to the service's user " + std::to_string(::geteuid())};
    }
    if ((held.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Failure{"the file is writable by other users (mode " + octalMode(held.st_mode) +
                       ")"};
    }
    return {};
}

// Opened without blocking and without following a link, so that a FIFO or a link
// planted at the path can neither hold the writer nor send the lines elsewhere.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

Result<UniqueFd> openExisting(const std::string& path) {
    UniqueFd file(::open(path.c_str(), kAppendFlags));
    if (!file) {
        if (errno == ELOOP) return Failure{"a symbolic link is there"};
        if (errno == ENXIO) return Failure{"a file that is no regular file is there"};
        return Failure{"open: " + describeError(errno)};
    }
    if (const Result<void> checked = takeable(file.get()); !checked) return checked.failure();
    return file;
}

Result<UniqueFd> openForAppend(const std::string& path) {
    // A file made here gets its mode whatever the umask (the unit's is 0077).
    UniqueFd file(::open(path.c_str(), kAppendFlags | O_CREAT | O_EXCL, 0640));
    if (file) {
        ::fchmod(file.get(), 0640);
        return file;
    }
    if (errno != EEXIST) return Failure{"open: " + describeError(errno)};
    return openExisting(path);
}

Failure openFailure(const std::string& path, std::string_view cause) {
    return Failure{"MURLA_AUDIT_LOG " + path + ": " + std::string(cause)};
}

// `member` is the member's `,"name":` whole: one append for it.
void appendMember(std::string& line, std::string_view member) {
    line.append(member);
}

// A line's date and time to the second, made once a second by each thread: every
// answer of an audited route writes one.
struct SecondText {
    std::time_t second = -1;
    std::string text;
};

thread_local SecondText secondText;

void appendTime(std::string& line, std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(since).count();
    const auto millis =
        std::chrono::floor<std::chrono::milliseconds>(since).count() - seconds * 1000LL;
    SecondText& kept = secondText;
    if (kept.second != seconds) {
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        kept.text.clear();
        appendRfc3339DateTime(kept.text, utc);
        kept.second = seconds;
    }
    line.append(kept.text);
    line.push_back('.');
    appendDecimal(line, millis, 3);
    line.push_back('Z');
}

// The names and punctuation of a line take less than this; its texts come on top.
constexpr std::size_t kLineFrame = 160;

// Appends the line (without its line feed) to `text`, in room made once.
void appendLine(std::string& text, const AuditEntry& entry,
                std::chrono::system_clock::time_point time, std::string_view fingerprint) {
    text.reserve(text.size() + kLineFrame + entry.event.size() + entry.credential.size() +
                 entry.peer.size() + fingerprint.size());
    text.append("{\"time\":\"");
    appendTime(text, time);
    text.push_back('"');
    appendMember(text, ",\"event\":");
    appendJsonString(text, entry.event);
    appendMember(text, ",\"credential\":");
    appendJsonString(text, entry.credential);
    if (!entry.peer.empty()) {
        appendMember(text, ",\"peer\":");
        appendJsonString(text, entry.peer);
    }
    if (entry.uid) {
        appendMember(text, ",\"uid\":");
        appendDecimal(text, *entry.uid);
    }
    if (entry.gid) {
        appendMember(text, ",\"gid\":");
        appendDecimal(text, *entry.gid);
    }
    if (entry.pid) {
        appendMember(text, ",\"pid\":");
        appendDecimal(text, *entry.pid);
    }
    if (entry.status != 0) {
        appendMember(text, ",\"status\":");
        appendDecimal(text, entry.status);
    }
    if (!fingerprint.empty()) {
        appendMember(text, ",\"token\":");
        appendJsonString(text, fingerprint);
    }
    text.push_back('}');
}

void noteFailure(AuditLog& log, std::string_view reason, std::chrono::steady_clock::time_point now,
                 std::uint64_t lines) {
    log.failures.fetch_add(lines, std::memory_order_relaxed);
    if (log.everWarned && now - log.warned < kWarningInterval) return;
    log.everWarned = true;
    log.warned = now;
    logging::warning("MURLA_AUDIT_LOG: cannot write to " + log.path + ": " + std::string(reason) +
                     " (failures are counted; the next warning comes a minute later at the "
                     "earliest)");
}

// A file renamed away (or removed) leaves the path to a new one. What is at the path
// then and cannot be taken leaves the trail without a file, each line counted, until
// a later check finds one that can.
void followRotation(AuditLog& log, std::chrono::steady_clock::time_point now) {
    if (now - log.checked < kRotationCheck) return;
    log.checked = now;
    struct stat atPath {};
    struct stat held {};
    const bool same = log.file && ::lstat(log.path.c_str(), &atPath) == 0 &&
                      ::fstat(log.file.get(), &held) == 0 && atPath.st_dev == held.st_dev &&
                      atPath.st_ino == held.st_ino;
    if (same) return;
    Result<UniqueFd> fresh = openForAppend(log.path);
    if (fresh) {
        log.file = std::move(fresh.value());
        log.refusal.clear();
    } else {
        log.file.reset();
        log.refusal = fresh.failure().text;
    }
}

// A short write (a full disk) leaves part of a line, which the next batch would fuse
// with its first: the file goes back to its last whole line. The trail's writer is the
// file's only writer, so its end is where the batch began.
std::size_t keepWholeLines(int fd, off_t began, std::string_view batch, std::size_t written) {
    const std::size_t whole = batch.substr(0, written).rfind('\n');
    const std::size_t kept = whole == std::string_view::npos ? 0 : whole + 1;
    if (kept != written) ::ftruncate(fd, began + static_cast<off_t>(kept));
    return kept;
}

// The batch in one write: whole lines, so that none mixes with another writer's. A
// write that fails, or is cut short (a full disk), loses the lines it did not hold
// whole, each counted.
void writeBatch(AuditLog& log, std::string_view batch) {
    const auto now = std::chrono::steady_clock::now();
    if (log.path == "-") {
        while (!batch.empty()) {
            const std::size_t end = batch.find('\n');
            logging::info(batch.substr(0, end));
            batch.remove_prefix(end + 1);
        }
        return;
    }
    followRotation(log, now);
    const auto lines = [](std::string_view text) {
        return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    };
    if (!log.file) return noteFailure(log, log.refusal, now, lines(batch));
    struct stat before {};
    const bool sized = ::fstat(log.file.get(), &before) == 0;
    ssize_t written = -1;
    do {
        written = ::write(log.file.get(), batch.data(), batch.size());
    } while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(batch.size())) return;
    const int error = written < 0 ? errno : ENOSPC;
    std::size_t kept = 0;
    if (written > 0) {
        kept = sized ? keepWholeLines(log.file.get(), before.st_size, batch,
                                      static_cast<std::size_t>(written))
                     : static_cast<std::size_t>(written);
    }
    noteFailure(log, describeError(error), now, lines(batch.substr(kept)));
}

void writeLines(AuditLog& log) {
    std::string batch;
    std::unique_lock lock(log.mutex);
    for (;;) {
        log.wake.wait(lock, [&log] { return !log.pending.empty() || log.ending; });
        if (log.pending.empty()) return;
        // The lines of a busy moment go out together: one wake and one write for all
        // that come meanwhile, in place of one per answer.
        if (!log.ending) {
            lock.unlock();
            std::this_thread::sleep_for(kGathering);
            lock.lock();
        }
        batch.clear();
        batch.swap(log.pending);
        log.writing = true;
        lock.unlock();
        writeBatch(log, batch);
        lock.lock();
        log.writing = false;
        log.written.notify_all();
    }
}

}  // namespace

void AuditLogDelete::operator()(AuditLog* log) const {
    {
        const std::lock_guard lock(log->mutex);
        log->ending = true;
    }
    log->wake.notify_one();
    if (log->writer.joinable()) log->writer.join();
    delete log;
}

Result<AuditLogPointer> openAuditLog(const std::string& path) {
    AuditLogPointer log(new AuditLog);
    log->path = path;
    if (path != "-") {
        Result<UniqueFd> file = openForAppend(path);
        if (!file) return openFailure(path, file.failure().text);
        log->file = std::move(file.value());
        log->checked = std::chrono::steady_clock::now();
    }
    log->writer = std::thread([raw = log.get()] { writeLines(*raw); });
    return log;
}

Result<void> probeAuditLog(const std::string& path) {
    if (path == "-") return {};
    struct stat there {};
    if (::lstat(path.c_str(), &there) == 0 || errno != ENOENT) {
        const Result<UniqueFd> file = openExisting(path);
        if (!file) return openFailure(path, file.failure().text);
        return {};
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return openFailure(path, "open: " + describeError(errno));
    return {};
}

void record(AuditLog& log, const AuditEntry& entry) {
    // A held token is served many times over: its fingerprint is made once per thread.
    thread_local std::string lastToken;
    thread_local std::string lastFingerprint;
    if (!entry.token.empty() && entry.token != lastToken) {
        lastToken = entry.token;
        lastFingerprint = tokenFingerprint(entry.token);
    }
    // The thread's room for its lines, kept from line to line.
    thread_local std::string text;
    text.clear();
    appendLine(text, entry, std::chrono::system_clock::now(),
               entry.token.empty() ? "" : lastFingerprint);
    text.push_back('\n');
    bool first = false;
    {
        const std::lock_guard lock(log.mutex);
        if (log.pending.size() + text.size() > kPendingLimit) {
            log.failures.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        first = log.pending.empty();
        log.pending.append(text);
    }
    if (first) log.wake.notify_one();
}

std::uint64_t flush(AuditLog& log, std::optional<std::chrono::steady_clock::time_point> until) {
    std::unique_lock lock(log.mutex);
    const auto done = [&log] { return log.pending.empty() && !log.writing; };
    if (!until) {
        log.written.wait(lock, done);
        return 0;
    }
    if (log.written.wait_until(lock, *until, done)) return 0;
    // The writer is stuck in a write: what still waits will not be written.
    const auto lost =
        static_cast<std::uint64_t>(std::count(log.pending.begin(), log.pending.end(), '\n'));
    log.pending.clear();
    log.failures.fetch_add(lost, std::memory_order_relaxed);
    return lost;
}

std::uint64_t auditWriteFailures(const AuditLog& log) {
    return log.failures.load(std::memory_order_relaxed);
}

}  // namespace murla

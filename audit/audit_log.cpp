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

UniqueFd openForAppend(const std::string& path) {
    return UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
}

Failure openFailure(const std::string& path, int error) {
    return Failure{"MURLA_AUDIT_LOG: open " + path + ": " + describeError(error)};
}

void appendMember(std::string& line, std::string_view name) {
    line.append(",\"").append(name).append("\":");
}

void appendTime(std::string& line, std::chrono::system_clock::time_point time) {
    const auto since = time.time_since_epoch();
    const std::time_t seconds = std::chrono::floor<std::chrono::seconds>(since).count();
    const auto millis =
        std::chrono::floor<std::chrono::milliseconds>(since).count() - seconds * 1000LL;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    appendRfc3339DateTime(line, utc);
    line.push_back('.');
    appendDecimal(line, millis, 3);
    line.push_back('Z');
}

std::string line(const AuditEntry& entry, std::chrono::system_clock::time_point time,
                 std::string_view fingerprint) {
    std::string text = "{\"time\":\"";
    appendTime(text, time);
    text.push_back('"');
    appendMember(text, "event");
    appendJsonString(text, entry.event);
    appendMember(text, "credential");
    appendJsonString(text, entry.credential);
    if (!entry.peer.empty()) {
        appendMember(text, "peer");
        appendJsonString(text, entry.peer);
    }
    if (entry.uid) {
        appendMember(text, "uid");
        appendDecimal(text, *entry.uid);
    }
    if (entry.gid) {
        appendMember(text, "gid");
        appendDecimal(text, *entry.gid);
    }
    if (entry.pid) {
        appendMember(text, "pid");
        appendDecimal(text, *entry.pid);
    }
    if (entry.status != 0) {
        appendMember(text, "status");
        appendDecimal(text, entry.status);
    }
    if (!fingerprint.empty()) {
        appendMember(text, "token");
        appendJsonString(text, fingerprint);
    }
    text.push_back('}');
    return text;
}

// A file renamed away (or removed) leaves the path to a new one.
void followRotation(AuditLog& log, std::chrono::steady_clock::time_point now) {
    if (now - log.checked < kRotationCheck) return;
    log.checked = now;
    struct stat atPath {};
    struct stat held {};
    const bool same = log.file && ::stat(log.path.c_str(), &atPath) == 0 &&
                      ::fstat(log.file.get(), &held) == 0 && atPath.st_dev == held.st_dev &&
                      atPath.st_ino == held.st_ino;
    if (same) return;
    if (UniqueFd fresh = openForAppend(log.path)) log.file = std::move(fresh);
}

void noteFailure(AuditLog& log, int error, std::chrono::steady_clock::time_point now,
                 std::uint64_t lines) {
    log.failures.fetch_add(lines, std::memory_order_relaxed);
    if (log.everWarned && now - log.warned < kWarningInterval) return;
    log.everWarned = true;
    log.warned = now;
    logging::warning("MURLA_AUDIT_LOG: cannot write to " + log.path + ": " + describeError(error) +
                     " (failures are counted; the next warning comes a minute later at the "
                     "earliest)");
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
    ssize_t written = -1;
    do {
        written = log.file ? ::write(log.file.get(), batch.data(), batch.size()) : -1;
    } while (written < 0 && errno == EINTR && log.file);
    if (written == static_cast<ssize_t>(batch.size())) return;
    const int error = !log.file ? EBADF : written < 0 ? errno : ENOSPC;
    const std::size_t done = written > 0 ? static_cast<std::size_t>(written) : 0;
    const auto lost =
        std::count(batch.begin() + static_cast<std::ptrdiff_t>(done), batch.end(), '\n');
    noteFailure(log, error, now, static_cast<std::uint64_t>(lost));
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
        log->file = openForAppend(path);
        if (!log->file) {
            return openFailure(path, errno);
        }
        log->checked = std::chrono::steady_clock::now();
    }
    log->writer = std::thread([raw = log.get()] { writeLines(*raw); });
    return log;
}

Result<void> probeAuditLog(const std::string& path) {
    if (path == "-") return {};
    if (UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY))) return {};
    if (errno != ENOENT) return openFailure(path, errno);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return openFailure(path, errno);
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
    std::string text =
        line(entry, std::chrono::system_clock::now(), entry.token.empty() ? "" : lastFingerprint);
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

void flush(AuditLog& log) {
    std::unique_lock lock(log.mutex);
    log.written.wait(lock, [&log] { return log.pending.empty() && !log.writing; });
}

std::uint64_t auditWriteFailures(const AuditLog& log) {
    return log.failures.load(std::memory_order_relaxed);
}

}  // namespace murla

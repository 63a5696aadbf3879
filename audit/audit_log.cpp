#include "audit/audit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "logging/logging.h"
#include "text/decimal.h"
#include "text/text.h"
#include "text/unique_fd.h"

namespace murla {

struct AuditLog {
    std::string path;  // "-": the logger
    std::mutex mutex;  // the descriptor, the rotation check and the fingerprint kept
    UniqueFd file;
    std::chrono::steady_clock::time_point checked{};
    // The last token's fingerprint: a held token is served many times over.
    std::string lastToken;
    std::string lastFingerprint;
    std::atomic<std::uint64_t> failures{0};
    std::chrono::steady_clock::time_point warned{};
    bool everWarned = false;
};

namespace {

constexpr std::chrono::seconds kRotationCheck{1};
constexpr std::chrono::minutes kWarningInterval{1};

UniqueFd openForAppend(const std::string& path) {
    return UniqueFd(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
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
    appendDecimal(line, utc.tm_year + 1900, 4);
    line.push_back('-');
    appendDecimal(line, utc.tm_mon + 1, 2);
    line.push_back('-');
    appendDecimal(line, utc.tm_mday, 2);
    line.push_back('T');
    appendDecimal(line, utc.tm_hour, 2);
    line.push_back(':');
    appendDecimal(line, utc.tm_min, 2);
    line.push_back(':');
    appendDecimal(line, utc.tm_sec, 2);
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

void noteFailure(AuditLog& log, int error, std::chrono::steady_clock::time_point now) {
    log.failures.fetch_add(1, std::memory_order_relaxed);
    if (log.everWarned && now - log.warned < kWarningInterval) return;
    log.everWarned = true;
    log.warned = now;
    logging::warning("MURLA_AUDIT_LOG: cannot write to " + log.path + ": " + describeError(error) +
                     " (failures are counted; the next warning comes a minute later at the "
                     "earliest)");
}

}  // namespace

std::string auditLine(const AuditEntry& entry, std::chrono::system_clock::time_point time) {
    return line(entry, time, entry.token.empty() ? std::string() : tokenFingerprint(entry.token));
}

void AuditLogDelete::operator()(AuditLog* log) const {
    delete log;
}

Result<AuditLogPointer> openAuditLog(const std::string& path) {
    AuditLogPointer log(new AuditLog);
    log->path = path;
    if (path == "-") return log;
    log->file = openForAppend(path);
    if (!log->file) {
        return Failure{"MURLA_AUDIT_LOG: open " + path + ": " + describeError(errno)};
    }
    log->checked = std::chrono::steady_clock::now();
    return log;
}

void record(AuditLog& log, const AuditEntry& entry) {
    const auto time = std::chrono::system_clock::now();
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(log.mutex);
    if (!entry.token.empty() && entry.token != log.lastToken) {
        log.lastToken = entry.token;
        log.lastFingerprint = tokenFingerprint(entry.token);
    }
    std::string text = line(entry, time, entry.token.empty() ? "" : log.lastFingerprint);
    if (log.path == "-") {
        logging::info(text);
        return;
    }
    followRotation(log, now);
    text.push_back('\n');
    // One write for the line: O_APPEND puts it whole at the end, after any other
    // writer's. A short write is a failure too: the line is not in the trail whole.
    if (!log.file) {
        noteFailure(log, EBADF, now);
        return;
    }
    const ssize_t written = ::write(log.file.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        noteFailure(log, written < 0 ? errno : ENOSPC, now);
    }
}

std::uint64_t auditWriteFailures(const AuditLog& log) {
    return log.failures.load(std::memory_order_relaxed);
}

}  // namespace murla

#pragma once
// The audit trail: one JSON object per line for every token answered, every request for
// one denied, and every renewal and report, so that security teams can tell who took
// which credential when. A token appears only as its fingerprint.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace murla {

// What the `event` field names.
inline constexpr std::string_view kServed = "served";
inline constexpr std::string_view kDenied = "refused";  // by the rules or the header guard
inline constexpr std::string_view kRenewed = "renewed";
inline constexpr std::string_view kRenewalFailed = "renewal_failed";
inline constexpr std::string_view kTokenReported = "reported";

struct AuditEntry {
    std::string_view event = {};
    std::string_view credential = {};
    std::string_view peer = {};  // "host:port" or "unix"; "" for no peer (a renewal unasked)
    std::optional<std::uint32_t> uid{};
    std::optional<std::uint32_t> gid{};
    std::optional<std::int32_t> pid{};
    int status = 0;               // the answer's status; 0 for none
    std::string_view token = {};  // written as its fingerprint; "" for none
};

struct AuditLog;
struct AuditLogDelete {
    void operator()(AuditLog* log) const;
};
using AuditLogPointer = std::unique_ptr<AuditLog, AuditLogDelete>;

// MURLA_AUDIT_LOG: a file, appended to (mode 0640 when it is made, whatever the umask),
// or "-" for the logger's info lines on standard error. The path must hold a regular
// file of the service's user that no other user may write, or nothing: a symbolic link,
// a FIFO, a device, another user's file or one writable by others is refused (as after
// a rotation, where its lines are counted as failures). The failure names the path and
// the cause.
Result<AuditLogPointer> openAuditLog(const std::string& path);
// Whether openAuditLog could open `path`, without making the file: one that is there is
// opened for appending and closed, a missing one needs a folder it may be made in. The
// failure is openAuditLog's.
Result<void> probeAuditLog(const std::string& path);

// Queues the entry's line, from any thread, for the log's writer thread, which writes
// whole lines with O_APPEND, all that waits in one write. A line that cannot be written
// (or finds 4 MiB waiting) is counted and warned of at most once a minute; the caller
// is never told or held up. Once a second at most the path is checked: a file renamed
// away (rotated) is followed by a new one at the path.
void record(AuditLog& log, const AuditEntry& entry);

// Returns once every line recorded before is written (or counted as lost): before the
// process ends on its own, which runs no destructors. With `until`, a writer stuck in a
// write is waited for until then at most: the lines still waiting are dropped, counted
// as failures, and their number returned.
std::uint64_t flush(AuditLog& log,
                    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// Lines that could not be written, since the start.
std::uint64_t auditWriteFailures(const AuditLog& log);

}  // namespace murla

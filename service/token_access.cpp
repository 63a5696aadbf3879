// The token's gate: rules by who the peer is, then the header guard, each denial in the
// audit trail.

#include "service/token_access.h"

#include <memory>
#include <string>

#include "logging/logging.h"
#include "server/http/json_answer.h"
#include "service/credentials.h"
#include "service/header_guard.h"

namespace murla {
namespace {

// The denial names neither the rules nor who the peer was taken for.
constexpr std::string_view kRulesDenial = "This client may not take the token";

// What one gated route needs, built once by gatedBy and shared by its requests, hence const.
// `access` is a copy, but the audit log inside it is a bare pointer, so the log must outlive the
// route. `headerDenial` stays empty when no header is required.
struct Gate {
    TokenAccess access;
    std::string headerDenial;
    Handler handler;
    DenialCounter counted;
};

void deny(const Gate& gate, Context& context, metrics::Denial reason, std::string_view message) {
    answerJson(context, 403, "message", message);
    // Calling an empty std::function throws, so a gate made without a counter has to be tested
    // here.
    if (gate.counted) gate.counted(reason);
    if (gate.access.audit) {
        AuditEntry entry = auditEntryOf(gate.access, context, kDenied);
        entry.status = 403;
        record(*gate.access.audit, entry);
    }
}

// The shared pointer is taken by value so that the coroutine's frame owns the gate while the
// handler is suspended. `context` is only a reference and must outlive the task.
Task gated(std::shared_ptr<const Gate> gate, Context& context) {
    // The rules go first: a peer that fails both checks is counted once, as Rules, and gets no
    // hint that a header is missing.
    if (gate->access.rules && !allows(*gate->access.rules, context.peerIdentity)) {
        deny(*gate, context, metrics::Denial::Rules, kRulesDenial);
        co_return;
    }
    if (const auto& required = gate->access.requiredHeader;
        required && !carriesRequiredHeader(context, *required)) {
        deny(*gate, context, metrics::Denial::Header, gate->headerDenial);
        co_return;
    }
    co_await gate->handler(context);
}

}  // namespace

AuditLogPointer openAuditTrail(const std::string& path, int errorStatus) {
    // Null means no trail, which deny tests for before it records.
    if (path.empty()) return nullptr;
    Result<AuditLogPointer> opened = openAuditLog(path);
    // The next line takes the value unchecked, so it relies on fatalExit ending the process.
    if (!opened) logging::fatalExit(errorStatus, opened.failure().text);
    return std::move(opened.value());
}

void finishAuditTrail(AuditLog& audit, std::optional<std::chrono::seconds> limit) {
    std::optional<std::chrono::steady_clock::time_point> until;
    // A limit of zero or less counts as none: `until` stays empty and the flush has no deadline.
    // The steady clock keeps a change of the system time from moving the deadline.
    if (limit && limit->count() > 0) until = std::chrono::steady_clock::now() + *limit;
    const std::uint64_t lost = flush(audit, until);
    if (lost == 0) return;
    logging::warning("Stopped with " + std::to_string(lost) +
                     (lost == 1 ? " audit line" : " audit lines") + " not written");
}

TokenAccess tokenAccessOf(const TokenKeeper& keeper, const ServiceSettings& settings,
                          AuditLog* audit) {
    return {.credential = labelOf(keeper),
            .rules = settings.accessRules,
            .requiredHeader = settings.requiredHeader,
            .audit = audit};
}

AuditEntry auditEntryOf(const TokenAccess& access, const Context& context, std::string_view event) {
    AuditEntry entry{.event = event, .credential = access.credential, .peer = context.peer};
    const PeerIdentity& peer = context.peerIdentity;
    // An id the peer identity lacks is left unset in the entry, so that a default number isn't
    // recorded as if it were the peer's.
    if (peer.known) entry.uid = peer.uid;
    if (peer.hasGid) entry.gid = peer.gid;
    if (peer.hasPid) entry.pid = peer.pid;
    return entry;
}

Handler gatedBy(const TokenAccess& access, Handler handler, DenialCounter counted) {
    // With nothing to check there can be no denial, so `counted` is dropped here and requests skip
    // the extra coroutine.
    if (!access.rules && !access.requiredHeader) return handler;
    auto gate = std::make_shared<const Gate>(Gate{
        .access = access,
        .headerDenial = access.requiredHeader ? requiredHeaderDenial(*access.requiredHeader) : "",
        .handler = std::move(handler),
        .counted = std::move(counted)});
    return [gate](Context& context) { return gated(gate, context); };
}

}  // namespace murla

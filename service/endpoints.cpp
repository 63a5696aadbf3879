// The service's two endpoints: the greeting and the held token.

#include "service/endpoints.h"

#include <memory>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/json_answer.h"
#include "token/instant.h"
#include "token/renewal.h"
#include "token/rfc3339.h"
#include "token/token_keeper.h"
#include "token/token_record.h"

namespace murla {
namespace {

// Fixed texts of the build: change them here.
constexpr std::string_view kProjectPage = "https://projects.example.org/murla";
constexpr std::string_view kAdminEmail = "murla-admin@example.org";

const std::string kGreeting =
    "Hello, I am murla. Please go to " + std::string(kProjectPage) + " to get more details.";
const std::string kNoTokenMessage =
    "No Available Token, please concat the Admin: " + std::string(kAdminEmail) + ". Thanks!";

}  // namespace

std::string tokenStatusNote(const TokenKeeper& keeper) {
    const std::shared_ptr<const HeldToken> held = keeper.token.load();
    if (!held || held->record.AccessToken.empty()) return "no token held";
    return "token expires " + formatRfc3339(held->record.ExpiresTime);
}

Task landing(Context& context) {
    answerJson(context, 200, "msg", kGreeting);
    co_return;
}

Task fetchTokenHandler(TokenKeeper& keeper, Context& context, const TokenAccess* access,
                       bool withETag) {
    // One reading of the clock: the expiry is tested against the time the request came.
    const Instant requestTime = now();
    if (const HeldToken* tested = heldSnapshot(keeper);
        tested && tested->record.ExpiresTime < requestTime) {
        logging::info(aboutOf(keeper), "Token expires, try to refresh one.");
        // The fetch runs on the fetch thread; only this request waits for it. The
        // service manager's status follows it there (service/credentials.h).
        co_await awaitCallback([&keeper](Resume resume) {
            renewExpiredToken(keeper, [resume](const FetchOutcome&) { resume(); });
        });
    }
    answerHeldToken(keeper, context, access, withETag);
}

void answerHeldToken(const TokenKeeper& keeper, Context& context, const TokenAccess* access,
                     bool withETag) {
    // One reading for the whole answer, so Token and ExpiresTime belong together.
    const HeldToken* held = heldSnapshot(keeper);
    if (held) {
        // Encoded once, as the token became held; the tag from the same reading.
        if (withETag) addHeader(context, "ETag", held->etag);
        answerEncodedJson(context, 200, held->view);
        if (access && access->audit) {
            AuditEntry entry = auditEntryOf(*access, context, kServed);
            entry.status = 200;
            entry.token = held->record.AccessToken;
            record(*access->audit, entry);
        }
    } else {
        answerJson(context, 404, "message", kNoTokenMessage);
    }
}

Handler fetchTokenHandlerOf(TokenKeeper& keeper, const TokenAccess* access) {
    return
        [&keeper, access](Context& context) { return fetchTokenHandler(keeper, context, access); };
}

void auditRenewals(TokenKeeper& keeper, const TokenAccess& access) {
    if (!access.audit) return;
    addObserver(keeper, {.fetchEnded = [&keeper, &access](const FetchOutcome& outcome) {
                    const bool renewed = outcome.result == FetchResult::Ok;
                    AuditEntry entry{.event = renewed ? kRenewed : kRenewalFailed,
                                     .credential = access.credential};
                    const std::shared_ptr<const Token> held = heldRecord(keeper);
                    if (renewed && held) entry.token = held->AccessToken;
                    record(*access.audit, entry);
                }});
}

}  // namespace murla

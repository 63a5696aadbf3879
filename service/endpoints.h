#pragma once
// The service's endpoints on the frame: the greeting, the held token and, opt-in, the
// report of a token the provider refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "metrics/metrics.h"
#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/json_answer.h"
#include "service/token_access.h"
#include "token/renewal.h"
#include "token/token.h"

namespace murla {

// The keeper's held token for the service manager's status: "token expires <RFC 3339>"
// or "no token held".
std::string tokenStatusNote(const TokenKeeper& keeper);

// GET "/": the greeting.
Task landing(Context& context);
// GET "/api/token": the keeper's held token's view (token/token.h); 404 when none. It
// fetches only when the held token has expired, and then waits for that renewal. A token answered
// is in `access`'s audit trail, if it has one.
Task fetchTokenHandler(TokenKeeper& keeper, Context& context, const TokenAccess* access = nullptr);
// fetchTokenHandler's answer without its renewal: the held token, 404 when none.
void answerHeldToken(const TokenKeeper& keeper, Context& context,
                     const TokenAccess* access = nullptr);
// fetchTokenHandler as a route's handler, on `keeper` and `access`, which must outlive
// the server.
Handler fetchTokenHandlerOf(TokenKeeper& keeper, const TokenAccess* access = nullptr);

// Every renewal of the keeper's token, and every one that failed, in `access`'s audit
// trail: an observer on the keeper, so before loadToken.
void auditRenewals(TokenKeeper& keeper, const TokenAccess& access);

// What a report's body may take; a longer one is answered unread.
inline constexpr std::size_t kReportBodyLimit = 8 * 1024;

struct RenewEndpoint {
    std::chrono::seconds minInterval{60};  // MURLA_RENEW_MIN_INTERVAL
    // Told what each report came to (the metrics); empty: nobody.
    std::function<void(metrics::TokenReportOutcome)> counted{};
    const TokenAccess* access = nullptr;  // each report in its audit trail, if it has one
};

// POST "/api/token/renew": the client posts {"Token":"..."}, the token the provider
// refused. The held one is renewed (reports share the renewal, at most one per
// interval: 429 with Retry-After within it), and the answer is fetchTokenHandler's
// body of the token held then; another token held is answered at once; a failed
// renewal is 502 with its cause; a body that is no such object is 400.
Task tokenReportHandler(TokenKeeper& keeper, const RenewEndpoint& endpoint, Context& context);
Handler tokenReportHandlerOf(TokenKeeper& keeper, RenewEndpoint endpoint);

// A failed renewal's cause for its 502 answer: one line, bounded, without the secret.
std::string renewalFailureMessage(const TokenKeeper& keeper, const FetchOutcome& outcome);

}  // namespace murla

#pragma once
// A client's opt-in report of a token the provider refused, which renews the held one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "metrics/metrics.h"
#include "server/http/context.h"
#include "server/http/handler.h"
#include "service/token_access.h"
#include "token/renewal.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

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

#pragma once
// The service's two endpoints on the frame: the greeting and the held token.

#include <cstdint>
#include <string>

#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/json_answer.h"
#include "service/token_access.h"
#include "token/token.h"

namespace murla {

// The keeper's held token for the service manager's status: "token expires <RFC 3339>"
// or "no token held".
std::string tokenStatusNote(const TokenKeeper& keeper);

// With a service manager, its status follows every fetch of the background renewal
// (which alone changes the held token unasked); the keeper's fetchEnded hook already
// set, if any, still runs first. Before loadToken, as the observer's hooks are.
void followBackgroundInStatus(TokenKeeper& keeper);

// The token endpoint's answer: the held token's access token and its expiry as whole
// seconds since 1970-01-01T00:00:00Z, rounded down.
struct ViewToken {
    std::string Token;
    std::int64_t ExpiresTime = 0;
};

// {"Token":...,"ExpiresTime":...}, in that order.
void appendJson(std::string& out, const ViewToken& view);

// GET "/": the greeting.
Task landing(Context& context);
// GET "/api/token": the keeper's held token, renewed first when it has expired; 404
// when none. A token answered is in `access`'s audit trail, if it has one.
Task fetchTokenHandler(TokenKeeper& keeper, Context& context, const TokenAccess* access = nullptr);
// fetchTokenHandler as a route's handler, on `keeper` and `access`, which must outlive
// the server.
Handler fetchTokenHandlerOf(TokenKeeper& keeper, const TokenAccess* access = nullptr);

// Every renewal of the keeper's token, and every one that failed, in `access`'s audit
// trail. Before loadToken, as the observer's hooks are; the hook already set still runs
// first.
void auditRenewals(TokenKeeper& keeper, const TokenAccess& access);

}  // namespace murla

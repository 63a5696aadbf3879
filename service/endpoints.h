#pragma once
// The service's endpoints on the HTTP server: the greeting and the held token.

#include <string>

#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/json_answer.h"
#include "service/token_access.h"

namespace murla {

struct TokenKeeper;  // token/token_keeper.h

// The keeper's held token for the service manager's status: "token expires <RFC 3339>"
// or "no token held".
std::string tokenStatusNote(const TokenKeeper& keeper);

// GET "/": the greeting.
Task landing(Context& context);
// GET "/api/token": the keeper's held token's view (token/token_json.h); 404 when none.
// It fetches only when the held token has expired, and then waits for that renewal. A
// token answered is in `access`'s audit trail, if it has one. With `withETag` the answer
// carries the token's entity tag (MURLA_WAIT_FOR_CHANGE).
Task fetchTokenHandler(TokenKeeper& keeper, Context& context, const TokenAccess* access = nullptr,
                       bool withETag = false);
// fetchTokenHandler's answer without its renewal: the held token, 404 when none.
void answerHeldToken(const TokenKeeper& keeper, Context& context,
                     const TokenAccess* access = nullptr, bool withETag = false);
// fetchTokenHandler as a route's handler, on `keeper` and `access`, which must outlive
// the server.
Handler fetchTokenHandlerOf(TokenKeeper& keeper, const TokenAccess* access = nullptr);

// Every renewal of the keeper's token, and every one that failed, in `access`'s audit
// trail: an observer on the keeper, so before loadToken.
void auditRenewals(TokenKeeper& keeper, const TokenAccess& access);

}  // namespace murla

#pragma once
// The service's two endpoints on the frame: the greeting and the held token.

#include <string>

#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/json_answer.h"
#include "token/token.h"

namespace murla {

// The keeper's held token for the service manager's status: "token expires <RFC 3339>"
// or "no token held".
std::string tokenStatusNote(const TokenKeeper& keeper);

// With a service manager, its status follows every fetch of the background renewal
// (which alone changes the held token unasked); the keeper's fetchEnded hook already
// set, if any, still runs first. Before loadToken, as the observer's hooks are.
void followBackgroundInStatus(TokenKeeper& keeper);

// GET "/": the greeting.
Task landing(Context& context);
// GET "/api/token": the keeper's held token's view (token/token.h), renewed first when it
// has expired; 404 when none.
Task fetchTokenHandler(TokenKeeper& keeper, Context& context);
// fetchTokenHandler as a route's handler, on `keeper`, which must outlive the server.
Handler fetchTokenHandlerOf(TokenKeeper& keeper);

}  // namespace murla

#pragma once
// A parsed request's life in the HTTP layer, in stages: route, then the chain (access log
// around recovery around the handler), the trailing-slash redirect or the 404 answer,
// then the one finish that every answer passes.

#include <string>

#include "server/http/context.h"
#include "server/http/server.h"

namespace murla {

// Takes the parsed request in `context` to its finished answer: the head in `head`,
// the body in the context; `withBody` when the body goes out after the head.
Task driveRequest(const Server& server, Context& context, std::string& head, bool& withBody);

// Commits the head when nothing was written yet (an empty answer with the status
// recorded now) and builds it into `head`; whether the body goes out after it.
bool finishAnswer(Context& context, std::string& head);

}  // namespace murla

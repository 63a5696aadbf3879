#pragma once
// The recovery: a handler's escaping exception becomes a report and status 500.

#include <string>
#include <string_view>
#include <vector>

#include "server/http/context.h"
#include "server/http/handler.h"
#include "server/http/server.h"

namespace murla {

// Runs the handler and turns an escaping exception into its report and status 500.
Task recover(const Server& server, Context& context, const Handler& handler);

}  // namespace murla

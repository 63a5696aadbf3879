#pragma once
// The opt-in header guard of the token endpoint: a request must carry the agreed header.

#include <string>

#include "server/http/context.h"
#include "service/settings.h"

namespace murla {

// The request carries the header with exactly the agreed value.
bool carriesRequiredHeader(const Context& context, const RequiredHeader& required);
// The 403's message for a request that does not: it names the header, never the value.
std::string requiredHeaderDenial(const RequiredHeader& required);

// The gate that answers such a request 403 is gatedBy (token_access.h).

}  // namespace murla

#pragma once
// The request target: origin (absolute URLs only), path and query.

#include <string>
#include <string_view>

#include "server/http/context.h"

namespace murla {

// Percent-decodes `text` into `out`; false on a malformed escape.
bool percentDecode(std::string_view text, std::string& out);
// Splits the context's target into origin, path and query; the path is percent-decoded
// into `decoded` when it holds an escape. False on a malformed escape.
bool readTarget(Context& context, std::string& decoded);

}  // namespace murla

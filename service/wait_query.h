#pragma once
// The query of GET /api/token with MURLA_WAIT_FOR_CHANGE: whether to wait for a change
// of the token, from which tag, and for how long.

#include <chrono>
#include <string>
#include <string_view>

#include "text/result.h"

namespace murla {

struct WaitQuery {
    bool wait = false;                 // wait_for_change=true
    std::string lastTag{};             // last_etag, percent-decoded, quotes included
    std::chrono::seconds timeout{60};  // timeout_sec, 1 to 300
};

// The longest query taken: a tag and two short values fit many times over.
inline constexpr std::size_t kWaitQueryLimit = 1024;

// `query` as sent (without the "?"): "" is no wait; otherwise pairs name=value joined
// by '&', each of the three names at most once and no other, values percent-decoded
// (%XX only; '+' is itself). wait_for_change is true or false; last_etag and timeout_sec
// go only with wait_for_change=true, which needs last_etag. The failure is the 400's
// message.
Result<WaitQuery> parseWaitQuery(std::string_view query);

// Whether an If-None-Match value names `tag`: "*", or a list of tags, weak ones
// compared as strong (as If-None-Match does).
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view tag);

}  // namespace murla

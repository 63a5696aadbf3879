// The wait's query and If-None-Match, read strictly: a value that is not what it should
// be is a 400 that says which, never a guess.

#include "service/wait_query.h"

#include <algorithm>

#include "server/http/request_target.h"
#include "text/blanks.h"
#include "text/decimal.h"

namespace murla {
namespace {

// The failure text for timeout_sec spells this number out, so the two have to change together.
constexpr std::uint64_t kLongestWait = 300;

// Which names were given, kept apart from their values because WaitQuery can't tell:
// timeout_sec=60 equals the default, and an empty last_etag looks like an absent one.
struct Seen {
    bool wait = false;
    bool tag = false;
    bool timeout = false;
};

// Takes one pair into `query`. The value arrives percent-decoded but the name as sent, so a name
// with an escape in it is unknown.
Result<void> takePair(std::string_view name, const std::string& value, Seen& seen,
                      WaitQuery& query) {
    // A repeat fails even when it carries the same value, so no rule is needed for which one wins.
    const auto once = [&](bool& given) -> Result<void> {
        if (given) return Failure{std::string(name) + " is given more than once"};
        given = true;
        return {};
    };
    if (name == "wait_for_change") {
        if (Result<void> first = once(seen.wait); !first) return first;
        if (value != "true" && value != "false") {
            return Failure{"wait_for_change must be true or false"};
        }
        query.wait = value == "true";
    } else if (name == "last_etag") {
        if (Result<void> first = once(seen.tag); !first) return first;
        query.lastTag = value;
    } else if (name == "timeout_sec") {
        if (Result<void> first = once(seen.timeout); !first) return first;
        const auto seconds = parseDecimal(value, kLongestWait);
        // parseDecimal is given the upper bound only, so zero has to be refused here.
        if (!seconds || *seconds == 0) {
            return Failure{"timeout_sec must be a whole number of seconds from 1 to 300"};
        }
        query.timeout = std::chrono::seconds(*seconds);
    } else {
        return Failure{"unknown query parameter (only wait_for_change, last_etag and timeout_sec)"};
    }
    return {};
}

}  // namespace

Result<WaitQuery> parseWaitQuery(std::string_view query) {
    WaitQuery parsed;
    // Without this an empty query would enter the loop and fail there for want of a '='.
    if (query.empty()) return parsed;
    if (query.size() > kWaitQueryLimit) {
        return Failure{"the query is longer than " + std::to_string(kWaitQueryLimit) + " bytes"};
    }
    Seen seen;
    // Ends at the pair that no '&' follows. A trailing '&' thus leaves one more, empty pair, and
    // the query fails.
    for (std::string_view rest = query;;) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        // Split before decoding, and at the first '=' only: in last_etag=a%26b=c the value is
        // a&b=c.
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return Failure{"the query is not a list of name=value pairs"};
        }
        std::string value;
        if (!percentDecode(pair.substr(equals + 1), value)) {
            return Failure{"the query has a % that is not followed by two hex digits"};
        }
        if (Result<void> taken = takePair(pair.substr(0, equals), value, seen, parsed); !taken) {
            return taken.failure();
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    // Checked after the loop so that the order of the pairs doesn't matter. An explicit
    // wait_for_change=false with a timeout fails here too.
    if (!parsed.wait && (seen.tag || seen.timeout)) {
        return Failure{"last_etag and timeout_sec go only with wait_for_change=true"};
    }
    // Asks that the tag was given, not that it holds anything: last_etag= passes.
    if (parsed.wait && !seen.tag) return Failure{"wait_for_change=true needs last_etag"};
    return parsed;
}

// Compares byte for byte, quotes included. For W/"a", "b" and the tag "a", the first entry loses
// its W/ and matches. An empty header value names nothing.
bool noneMatchNames(std::string_view ifNoneMatch, std::string_view tag) {
    if (trimBlanks(ifNoneMatch) == "*") return true;
    while (!ifNoneMatch.empty()) {
        // Without a comma find gives npos, which is clamped to the size; the clamp two lines below
        // likewise keeps remove_prefix from going past the end, which would be undefined.
        const std::size_t comma = std::min(ifNoneMatch.find(','), ifNoneMatch.size());
        std::string_view entry = trimBlanks(ifNoneMatch.substr(0, comma));
        ifNoneMatch.remove_prefix(std::min(comma + 1, ifNoneMatch.size()));
        if (entry.starts_with("W/")) entry.remove_prefix(2);
        // Empty entries, as between two commas, are passed over, so they can't match an empty tag.
        if (!entry.empty() && entry == tag) return true;
    }
    return false;
}

}  // namespace murla

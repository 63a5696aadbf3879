#pragma once
// What a server holds for the HTTP layer: the streams it writes to, the settings taken at
// start, and the routes by method and path.

#include "server/http/http_settings.h"
#include "server/http/router.h"
#include "server/http/server.h"

namespace murla {

// The settings are its base, so that the HTTP layer reads each one under the name it has
// in HttpSettings and a new setting reaches its user with no copy in between.
struct ServerState : HttpSettings {
    ServerStreams streams;
    bool terminal = false;  // the access log's one terminal test of `streams.out`
    // The streams that are the journal (JOURNAL_STREAM): their lines lead with a priority.
    bool journalOut = false;
    bool journalErr = false;
    RouteTables routes;        // filled by addRoute
    std::size_t bodyKept = 0;  // of each request body, for the routes that read one
};

}  // namespace murla

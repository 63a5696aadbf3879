// The server record: made from its streams and the HTTP layer's settings, with the warnings
// about settings it could not take.

#include "server/http/server.h"

#include "server/http/access_log.h"
#include "server/http/debug_notice.h"
#include "server/http/http_settings.h"
#include "server/http/server_state.h"
#include "system/journal_stream.h"
#include "system/terminal.h"

namespace murla {

Server createServer(ServerStreams streams, const HttpSettings& settings,
                    std::string_view journalStream) {
    Server server;
    server.state.reset(new ServerState);
    // Assigning through the base copies every setting at once and leaves the streams, flags and
    // routes of the derived state alone.
    static_cast<HttpSettings&>(*server.state) = settings;
    server.state->streams = streams;
    server.state->terminal = isTerminal(streams.out);
    // A string_view need not end in a null character, so a std::string copy supplies the C string
    // passed below.
    const std::string journal(journalStream);
    server.state->journalOut = isJournalStream(streams.out, journal.c_str());
    server.state->journalErr = isJournalStream(streams.err, journal.c_str());
    debugNotice(streams.err,
                "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                " - using env:\texport MURLA_MODE=release\n"
                " - using code:\tmurla::setRunMode(murla::RunMode::Release)\n\n");
    for (const std::string& entry : settings.ignoredProxies) {
        debugNotice(streams.err, "[WARNING] TRUSTED_PROXIES entry \"" + entry +
                                     "\" is neither an address nor a CIDR range; ignored");
    }
    return server;
}

// Dereferences the main server's state, so that must exist. The copy is separate: later changes to
// either state do not reach the other. The public switches and the observer start at their
// defaults and are not taken from `main`.
Server createSideServer(const Server& main) {
    Server side;
    side.state.reset(new ServerState(*main.state));
    side.state->routes = {};
    return side;
}

// Defined here, where ServerState is complete; code that sees only its forward declaration can
// still destroy a Server.
void ServerStateDelete::operator()(ServerState* state) const {
    delete state;
}

}  // namespace murla

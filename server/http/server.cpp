// The server record: made from its streams and the frame's settings, with the warnings
// about settings it could not take.

#include "server/http/server.h"

#include "server/http/access_log.h"
#include "server/http/debug_notice.h"
#include "server/http/frame_settings.h"
#include "server/http/server_state.h"
#include "system/journal_stream.h"
#include "system/terminal.h"

namespace murla {

Server createServer(ServerStreams streams, const FrameSettings& settings) {
    Server server;
    server.state.reset(new ServerState);
    static_cast<FrameSettings&>(*server.state) = settings;
    server.state->streams = streams;
    server.state->terminal = isTerminal(streams.out);
    server.state->journalOut = isJournalStream(streams.out, settings.journalStream.c_str());
    server.state->journalErr = isJournalStream(streams.err, settings.journalStream.c_str());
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

Server createSideServer(const Server& main) {
    Server side;
    side.state.reset(new ServerState(*main.state));
    side.state->routes = {};
    return side;
}

void ServerStateDelete::operator()(ServerState* state) const {
    delete state;
}

}  // namespace murla

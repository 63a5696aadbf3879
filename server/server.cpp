#include <cstdlib>

#include "server/frame.h"

namespace murla {
namespace {

std::vector<IpRange> trustedProxiesFromEnvironment(int errFd) {
    const char* raw = std::getenv("TRUSTED_PROXIES");
    if (raw == nullptr) {
        return defaultTrustedProxies();
    }
    // Set, even to the empty text, it is the whole list: an operator can trust no one.
    std::vector<std::string> rejected;
    std::vector<IpRange> ranges = parseTrustedProxies(raw, rejected);
    for (const std::string& entry : rejected) {
        debugNotice(errFd, "[WARNING] TRUSTED_PROXIES entry \"" + entry +
                               "\" is neither an address nor a CIDR range; ignored");
    }
    return ranges;
}

}  // namespace

Server createServer(ServerStreams streams) {
    Server server;
    server.streams = streams;
    server.terminal = isTerminal(streams.out);
    server.journalOut = isJournalStream(streams.out);
    server.journalErr = isJournalStream(streams.err);
    debugNotice(streams.err,
                "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                " - using env:\texport MURLA_MODE=release\n"
                " - using code:\tmurla::setRunMode(murla::RunMode::Release)\n\n");
    server.trustedProxies = trustedProxiesFromEnvironment(streams.err);
    return server;
}

}  // namespace murla

/*
 * Builds the state a server runs with out of the settings texts. createServer stores the streams,
 * then turns the proxy list and the time limits into values through helpers that report malformed
 * input on the error stream and carry on with what is usable. createSideServer copies a main
 * server's state and empties its routes, so it parses nothing again.
 */
#include "server/server.h"

#include <charconv>
#include <ctime>

#include "server/access_log.h"
#include "server/client_address.h"
#include "server/clock_text.h"
#include "server/debug_notice.h"
#include "server/server_state.h"
#include "text/text.h"

namespace murla {
namespace {

std::vector<IpRange> trustedProxiesOf(int errFd, const std::optional<std::string>& listed) {
    if (!listed) {
        return defaultTrustedProxies();
    }
    // Set, even to the empty text, it is the whole list: an operator can trust no one.
    std::vector<std::string> rejected;
    std::vector<IpRange> ranges = parseTrustedProxies(*listed, rejected);
    for (const std::string& entry : rejected) {
        debugNotice(errFd, "[WARNING] TRUSTED_PROXIES entry \"" + entry +
                               "\" is neither an address nor a CIDR range; ignored");
    }
    return ranges;
}

// As nanoseconds this bound is 1e18, which still fits a signed 64-bit count (about 9.2e18).
constexpr std::int64_t kMaxTimeoutSeconds = 1'000'000'000;
// A stop asked for with a malformed limit still stops in order, within the packaged limit.
constexpr std::chrono::seconds kDefaultStopTimeout{10};

// Whole seconds, 0 for none; unset or empty keeps the default. Anything else is
// ignored with a line in every run mode, as an accept failure is reported.
std::chrono::seconds timeoutOf(int errFd, std::string_view name, std::string_view text,
                               std::chrono::seconds fallback) {
    if (text.empty()) {
        return fallback;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use, so the whole text must have been
    // consumed: "10s" yields 10 but leaves "s" and is refused. "-1" parses and fails the range
    // check, while " 5" and "+5" do not parse at all.
    if (error == std::errc{} && end == text.data() + text.size() && value >= 0 &&
        value <= kMaxTimeoutSeconds) {
        return std::chrono::seconds(value);
    }
    std::string line;
    appendLocalDateTime(line, std::time(nullptr), " ");
    line.append(" ").append(name).append("=\"").append(text);
    line.append("\" is not a whole number of seconds; using ");
    appendDuration(line, fallback);
    line.push_back('\n');
    writeAll(errFd, line);
    return fallback;
}

}  // namespace

Server createServer(ServerStreams streams, const FrameSettings& settings) {
    Server server;
    // The pointer has its own deleter type, which std::make_unique does not produce.
    server.state.reset(new ServerState);
    server.state->streams = streams;
    server.state->terminal = isTerminal(streams.out);
    server.state->journalOut = isJournalStream(streams.out, settings.journalStream.c_str());
    server.state->journalErr = isJournalStream(streams.err, settings.journalStream.c_str());
    debugNotice(streams.err,
                "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
                " - using env:\texport MURLA_MODE=release\n"
                " - using code:\tmurla::setRunMode(murla::RunMode::Release)\n\n");
    server.state->trustedProxies = trustedProxiesOf(streams.err, settings.trustedProxies);
    // The field's initial value doubles as the fallback, so an empty or refused text leaves it
    // unchanged.
    server.state->headerTimeout = timeoutOf(streams.err, "MURLA_HEADER_TIMEOUT",
                                            settings.headerTimeout, server.state->headerTimeout);
    server.state->keepAliveTimeout =
        timeoutOf(streams.err, "MURLA_KEEPALIVE_TIMEOUT", settings.keepAliveTimeout,
                  server.state->keepAliveTimeout);
    server.state->sendTimeout = timeoutOf(streams.err, "MURLA_SEND_TIMEOUT", settings.sendTimeout,
                                          server.state->sendTimeout);
    server.state->bodyTimeout = timeoutOf(streams.err, "MURLA_BODY_TIMEOUT", settings.bodyTimeout,
                                          server.state->bodyTimeout);
    // Unlike the other limits, this one stays unset for an empty text, which means no orderly
    // stop. "0" does set it, to zero seconds, and "abc" sets it to 10.
    if (!settings.stopTimeout.empty()) {
        server.state->stopTimeout =
            timeoutOf(streams.err, "MURLA_STOP_TIMEOUT", settings.stopTimeout, kDefaultStopTimeout);
    }
    server.state->port = settings.port;
    server.state->listenHost = settings.listenAddress;
    return server;
}

Server createSideServer(const Server& main) {
    Server side;
    // Only the state is copied: accessLog, slashRedirect and onRequest start at their defaults,
    // whatever the main server has.
    side.state.reset(new ServerState(*main.state));
    side.state->routes = {};
    return side;
}

}  // namespace murla

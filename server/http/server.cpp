#include "server/http/server.h"

#include <chrono>
#include <optional>

#include "server/http/access_log.h"
#include "server/net/client_address.h"
#include "server/http/debug_notice.h"
#include "server/http/frame_settings.h"
#include "server/http/server_state.h"
#include "text/decimal.h"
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

constexpr std::uint64_t kMaxTimeoutSeconds = 1'000'000'000;
// A stop asked for with a malformed limit still stops in order, within the packaged limit.
constexpr std::chrono::seconds kDefaultStopTimeout{10};

// Whole seconds, 0 for none; unset or empty keeps the default, and so does anything
// else, which frameSettingProblems names for the log.
std::optional<std::chrono::seconds> readTimeout(std::string_view text) {
    const auto seconds = parseDecimal(text, kMaxTimeoutSeconds);
    if (!seconds) return std::nullopt;
    return std::chrono::seconds(*seconds);
}

std::chrono::seconds timeoutOf(std::string_view text, std::chrono::seconds fallback) {
    return text.empty() ? fallback : readTimeout(text).value_or(fallback);
}

void noteTimeoutProblem(std::vector<std::string>& problems, std::string_view name,
                        std::string_view text, std::chrono::seconds fallback) {
    if (text.empty() || readTimeout(text)) return;
    problems.push_back(std::string(name) + "=\"" + std::string(text) +
                       "\" is not a whole number of seconds; using " +
                       std::to_string(fallback.count()) + " seconds");
}

}  // namespace

Server createServer(ServerStreams streams, const FrameSettings& settings) {
    Server server;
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
    server.state->headerTimeout = timeoutOf(settings.headerTimeout, server.state->headerTimeout);
    server.state->keepAliveTimeout =
        timeoutOf(settings.keepAliveTimeout, server.state->keepAliveTimeout);
    server.state->sendTimeout = timeoutOf(settings.sendTimeout, server.state->sendTimeout);
    server.state->bodyTimeout = timeoutOf(settings.bodyTimeout, server.state->bodyTimeout);
    if (!settings.stopTimeout.empty()) {
        server.state->stopTimeout = timeoutOf(settings.stopTimeout, kDefaultStopTimeout);
    }
    server.state->port = settings.port;
    server.state->listenHost = settings.listenAddress;
    server.state->socketMode = settings.socketMode;
    server.state->socketGroup = settings.socketGroup;
    server.state->accessLogBuffered = settings.accessLogBuffered == "1";
    return server;
}

std::vector<std::string> frameSettingProblems(const FrameSettings& settings) {
    std::vector<std::string> problems;
    const ServerState defaults;
    noteTimeoutProblem(problems, "MURLA_HEADER_TIMEOUT", settings.headerTimeout,
                       defaults.headerTimeout);
    noteTimeoutProblem(problems, "MURLA_KEEPALIVE_TIMEOUT", settings.keepAliveTimeout,
                       defaults.keepAliveTimeout);
    noteTimeoutProblem(problems, "MURLA_SEND_TIMEOUT", settings.sendTimeout, defaults.sendTimeout);
    noteTimeoutProblem(problems, "MURLA_BODY_TIMEOUT", settings.bodyTimeout, defaults.bodyTimeout);
    noteTimeoutProblem(problems, "MURLA_STOP_TIMEOUT", settings.stopTimeout, kDefaultStopTimeout);
    if (settings.trustedProxies) {
        std::vector<std::string> rejected;
        parseTrustedProxies(*settings.trustedProxies, rejected);
        if (!rejected.empty()) {
            std::string line = "TRUSTED_PROXIES: ignoring ";
            for (std::size_t i = 0; i < rejected.size(); ++i) {
                line.append(i == 0 ? "\"" : ", \"").append(rejected[i]).append("\"");
            }
            line.append(rejected.size() == 1 ? ", which is" : ", which are");
            line.append(" neither an address nor a CIDR range");
            problems.push_back(std::move(line));
        }
    }
    return problems;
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

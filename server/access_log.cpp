/*
 * Times one request and writes its access line to the server's output. runChain awaits recover,
 * gathers status, latency, client, method and path into an entry, and has formatAccessLine lay
 * them out before a single write. The colour helpers choose ANSI sequences that are added only
 * when the terminal flag is set; the text is otherwise the same.
 */
#include <sys/ioctl.h>
#include <termios.h>

#include "server/frame.h"
#include "text/text.h"

namespace murla {
namespace {

constexpr std::string_view kGreen = "\x1b[97;42m";
constexpr std::string_view kWhite = "\x1b[90;47m";
constexpr std::string_view kYellow = "\x1b[97;43m";
constexpr std::string_view kRed = "\x1b[97;41m";
constexpr std::string_view kBlue = "\x1b[97;44m";
constexpr std::string_view kMagenta = "\x1b[97;45m";
constexpr std::string_view kCyan = "\x1b[97;46m";
constexpr std::string_view kReset = "\x1b[0m";

// Anything outside 200 to 499 is red, so a 101 is coloured like a 500.
std::string_view statusColour(int status) {
    if (status >= 200 && status < 300) {
        return kGreen;
    }
    if (status >= 300 && status < 400) {
        return kWhite;
    }
    if (status >= 400 && status < 500) {
        return kYellow;
    }
    return kRed;
}

// The match is case-sensitive; an unlisted method gets the reset sequence, which leaves its cell
// uncoloured.
std::string_view methodColour(std::string_view method) {
    if (method == "GET") {
        return kBlue;
    }
    if (method == "POST") {
        return kCyan;
    }
    if (method == "PUT") {
        return kYellow;
    }
    if (method == "DELETE") {
        return kRed;
    }
    if (method == "PATCH") {
        return kGreen;
    }
    if (method == "HEAD") {
        return kMagenta;
    }
    if (method == "OPTIONS") {
        return kWhite;
    }
    return kReset;
}

// Widths count code points: the micro sign of a latency is one.
void appendPadding(std::string& out, std::string_view text, std::size_t width) {
    const std::size_t have = codePointCount(text);
    if (have < width) {
        out.append(width - have, ' ');
    }
}

}  // namespace

bool isTerminal(int fd) {
    // TCGETS succeeds only on a terminal, so a file, a pipe or a closed descriptor gives false.
    termios attributes{};
    return ::ioctl(fd, TCGETS, &attributes) == 0;
}

void formatAccessLine(std::string& out, const AccessEntry& entry, bool terminal) {
    out.append(kAccessTag);
    out.push_back(' ');
    appendLocalDateTime(out, std::chrono::system_clock::to_time_t(entry.end), " - ");
    out.append(" |");
    if (terminal) {
        out.append(statusColour(entry.status));
    }
    out.push_back(' ');
    const std::string status = std::to_string(entry.status);
    // Padding before the text aligns it right; after the text, as with the method below, it aligns
    // left.
    appendPadding(out, status, 3);
    out.append(status);
    out.push_back(' ');
    if (terminal) {
        out.append(kReset);
    }
    out.append("| ");
    const std::size_t latencyAt = out.size();
    appendDuration(out, entry.latency);
    // The duration is measured once in place, from its own offset, so what out already held does
    // not count. A latency of 5 code points gets 8 spaces in front.
    const std::size_t latencyWidth = codePointCount(std::string_view(out).substr(latencyAt));
    if (latencyWidth < 13) {
        out.insert(latencyAt, 13 - latencyWidth, ' ');
    }
    out.append(" | ");
    out.append(entry.client);
    out.append(" |");
    if (terminal) {
        out.append(methodColour(entry.method));
    }
    out.append("  ");
    if (terminal) {
        out.append(kReset);
    }
    out.push_back(' ');
    out.append(entry.method);
    appendPadding(out, entry.method, 7);
    out.push_back(' ');
    out.append(entry.path);
    out.push_back('\n');
}

}  // namespace murla

namespace murla {

boost::asio::awaitable<void> runChain(const Server& server, Context& context,
                                      const Handler* handler) {
    const auto start = std::chrono::system_clock::now();
    // The entry is built after this await, so it carries the status the request ended with; an
    // exception leaving recover means no line.
    co_await recover(server, context, handler);
    const auto end = std::chrono::system_clock::now();

    const AccessEntry entry{
        .end = end,
        .status = context.status,
        .latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start),
        .client = clientAddress(header(context, "X-Real-Ip"), header(context, "X-Forwarded-For"),
                                context.peer, context.state->peerTrusted),
        .method = context.method,
        .path = context.path,
    };
    // One line, one write, no lock: a line of at most PIPE_BUF bytes never mixes with another.
    thread_local std::string line;
    // No co_await comes between here and the write, so no other request on this thread can change
    // the shared buffer midway.
    line.clear();
    formatAccessLine(line, entry, server.terminal);
    writeAll(server.streams.out, line);
    if (line.capacity() > 4096) {
        line.shrink_to_fit();
    }
}

}  // namespace murla

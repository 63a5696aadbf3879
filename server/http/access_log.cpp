// The access log: each request's line formatted in one pass into room made once, with
// colours on a terminal, and written once its answer is out, or held for the turn.

#include "server/http/access_log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "logging/line_format.h"
#include "logging/line_writer.h"
#include "server/http/context_state.h"
#include "server/http/router.h"
#include "server/http/server_state.h"
#include "server/loop/loop.h"
#include "server/net/client_address.h"
#include "system/stream_write.h"
#include "text/ascii.h"
#include "text/decimal.h"
#include "text/duration.h"
#include "text/json_string.h"
#include "text/local_time.h"
#include "text/utf8.h"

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

// The line is written through a pointer into room made once: some twenty appends
// would each check and grow the string.
char* put(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

// Widths count code points (`have` is the text's): the micro sign of a latency is one.
char* putPadded(char* at, std::string_view text, std::size_t have, std::size_t width,
                bool padFirst) {
    const std::size_t pad = have < width ? width - have : 0;
    if (!padFirst) {
        at = put(at, text);
    }
    std::memset(at, ' ', pad);
    at += pad;
    return padFirst ? put(at, text) : at;
}

// A decoded path may hold a line feed or an escape sequence from outside; written
// raw it would forge a second line or drive an operator's terminal.
std::size_t controlCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), isAsciiControl));
}

char* putPath(char* at, std::string_view path, std::size_t controls) {
    if (controls == 0) {
        return put(at, path);
    }
    for (const char c : path) {
        if (!isAsciiControl(c)) {
            *at++ = c;
            continue;
        }
        const auto escape = percentEscape(static_cast<unsigned char>(c));
        at = std::copy(escape.begin(), escape.end(), at);
    }
    return at;
}

// A line's start, "[MURLA] 2006/01/02 - 15:04:05", is the same for a whole second:
// each thread makes it once per second.
struct LinePrefix {
    std::time_t second = -1;
    std::size_t size = 0;
    std::array<char, 32> text{};
};

thread_local LinePrefix linePrefix;

std::string_view prefixAt(std::time_t second) {
    LinePrefix& prefix = linePrefix;
    if (prefix.second != second) {
        std::string text(kAccessTag);
        text.push_back(' ');
        appendLocalDateTime(text, second, " - ");
        prefix.size = std::min(text.size(), prefix.text.size());
        std::copy_n(text.data(), prefix.size, prefix.text.data());
        prefix.second = second;
    }
    return {prefix.text.data(), prefix.size};
}

}  // namespace

void formatAccessLine(std::string& out, const AccessEntry& entry, bool terminal) {
    const std::string_view prefix = prefixAt(std::chrono::system_clock::to_time_t(entry.end));
    const DurationText latency = durationText(entry.latency);
    char status[16];
    const std::string_view statusText(
        status, static_cast<std::size_t>(
                    std::to_chars(status, status + sizeof status, entry.status).ptr - status));

    // Colours, separators and padding take less than 96 bytes.
    const std::size_t controls = controlCount(entry.path);
    const std::size_t at = out.size();
    out.resize(at + prefix.size() + 96 + statusText.size() + latency.size + entry.client.size() +
               entry.method.size() + entry.path.size() + 2 * controls);
    char* end = out.data() + at;
    end = put(end, prefix);
    end = put(end, " |");
    if (terminal) {
        end = put(end, statusColour(entry.status));
    }
    end = put(end, " ");
    end = putPadded(end, statusText, statusText.size(), 3, true);
    end = put(end, " ");
    if (terminal) {
        end = put(end, kReset);
    }
    end = put(end, "| ");
    end = putPadded(end, latency.view(), latency.width, 13, true);
    end = put(end, " | ");
    end = put(end, entry.client);
    end = put(end, " |");
    if (terminal) {
        end = put(end, methodColour(entry.method));
    }
    end = put(end, "  ");
    if (terminal) {
        end = put(end, kReset);
    }
    end = put(end, " ");
    end = putPadded(end, entry.method, codePointCount(entry.method), 7, false);
    end = put(end, " ");
    end = putPath(end, entry.path, controls);
    end = put(end, "\n");
    out.resize(static_cast<std::size_t>(end - out.data()));
}

namespace {

// The JSON line's time to the second, "2006-01-02T15:04:05+07:00", made once per second
// on each thread as the text line's prefix is.
struct JsonSecond {
    std::time_t second = -1;
    std::string text;
};

thread_local JsonSecond jsonSecond;

void appendJsonTime(std::string& out, std::chrono::system_clock::time_point time) {
    JsonSecond& cached = jsonSecond;
    const std::time_t second =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    if (cached.second != second) {
        cached.text.clear();
        logging::appendLocalTime(cached.text, time);
        cached.second = second;
    }
    logging::appendWithMillis(out, cached.text, time);
}

// The latency in seconds with its nanoseconds: a number any pipeline sums and sorts.
void appendSeconds(std::string& out, std::chrono::nanoseconds latency) {
    const std::int64_t ns = std::max<std::int64_t>(latency.count(), 0);
    appendDecimal(out, ns / 1'000'000'000);
    out += '.';
    appendDecimal(out, ns % 1'000'000'000, 9);
}

}  // namespace

void formatAccessJson(std::string& out, const AccessEntry& entry) {
    out.reserve(out.size() + 160 + entry.client.size() + entry.method.size() + entry.path.size() +
                entry.credential.size());
    out += "{\"time\":\"";
    appendJsonTime(out, entry.end);
    out += "\",\"status\":";
    appendDecimal(out, entry.status);
    out += ",\"latency\":";
    appendSeconds(out, entry.latency);
    out += ",\"client\":";
    appendJsonString(out, entry.client);
    out += ",\"method\":";
    appendJsonString(out, entry.method);
    out += ",\"path\":";
    appendJsonString(out, entry.path);
    out += ",\"bytes\":";
    appendDecimal(out, std::max<std::int64_t>(entry.bytes, 0));
    if (!entry.credential.empty()) {
        out += ",\"credential\":";
        appendJsonString(out, entry.credential);
    }
    out += "}\n";
}

}  // namespace murla

namespace murla {
namespace {

// Past this many bytes the held lines go out before the next joins them.
constexpr std::size_t kHeldLimit = 64 * 1024;

// One loop thread's lines of its current turn, for one stream; its room, kept from
// turn to turn, stays below twice the limit. Whatever is still held when the thread
// ends goes out then.
struct HeldLines {
    int fd = -1;
    std::string bytes;

    void flush() {
        if (bytes.empty()) return;
        writeStream(fd, bytes);
        bytes.clear();
    }
    ~HeldLines() { flush(); }
};

thread_local HeldLines held;

// Adds a line to this thread's held lines: those of another stream, or those that
// would pass the limit with it, go out first.
void holdLine(int fd, std::string_view line) {
    if (held.fd != fd || held.bytes.size() + line.size() > kHeldLimit) {
        held.flush();
        held.fd = fd;
    }
    if (line.size() > kHeldLimit) {
        writeStream(fd, line);
        return;
    }
    held.bytes.append(line);
}

}  // namespace

void flushAccessLog() {
    held.flush();
}

void writePendingLine(const Server& server, ContextState& state) {
    std::string& line = state.accessLine;
    if (line.empty()) return;
    // Held only on a loop's thread: that loop flushes before it waits again.
    if (server.state->accessLogBuffered && runningLoop != nullptr) {
        holdLine(server.state->streams.out, line);
    } else {
        writeStream(server.state->streams.out, line);
    }
    line.clear();
    if (line.capacity() > 4096) {
        line.shrink_to_fit();
    }
}

std::string_view clientOf(const Context& context) {
    // The peer's host was split from its text once, as the connection was accepted.
    const ConnectionState& connection = *context.state->connection;
    const std::string_view named =
        connection.peerTrusted
            ? forwardedClient(header(context, "X-Real-Ip"), header(context, "X-Forwarded-For"))
            : std::string_view{};
    return named.empty() ? context.peer.substr(connection.hostAt, connection.hostSize) : named;
}

void logAccess(const Server& server, const Context& context, const Route* route,
               std::chrono::system_clock::time_point start,
               std::chrono::system_clock::time_point end) {
    logAccessAs(server, context, route, start, end, clientOf(context));
}

void logAccessAs(const Server& server, const Context& context, const Route* route,
                 std::chrono::system_clock::time_point start,
                 std::chrono::system_clock::time_point end, std::string_view client) {
    const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    if (server.onRequest) {
        server.onRequest(RequestRecord{.route = route ? context.path : std::string_view{},
                                       .status = context.status,
                                       .latency = latency});
    }
    if (!server.accessLog) {
        return;
    }

    const AccessEntry entry{
        .end = end,
        .status = context.status,
        .latency = latency,
        .client = client,
        .method = context.method,
        .path = context.path,
        .bytes = context.written,
        .credential = route ? std::string_view(route->credential) : std::string_view{},
    };
    // Kept for the connection, which writes it once the answer is out.
    std::string& line = context.state->accessLine;
    line.clear();
    logging::appendLineStart(line, server.state->journalOut, logging::Level::Info);
    if (server.state->accessLogFormat == logging::LogFormat::Json) {
        formatAccessJson(line, entry);
    } else {
        formatAccessLine(line, entry, server.state->terminal);
    }
}

}  // namespace murla

/*
 * Builds the status line and headers of an answer from the committed state, and supplies the Date
 * value, which each thread reformats only when the second changes.
 */
#include <boost/beast/http/status.hpp>
#include <charconv>

#include "server/frame.h"

namespace murla {
namespace {

struct DateCache {
    std::time_t seconds = -1;
    char text[32];
    std::size_t size = 0;
};

thread_local DateCache dateCache;

void appendNumber(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

// The view points into this thread's cache: a later call in a new second overwrites the text.
std::string_view httpDate() {
    DateCache& cache = dateCache;
    const std::time_t now = std::time(nullptr);
    if (cache.seconds != now) {
        std::tm parts{};
        ::gmtime_r(&now, &parts);
        cache.size =
            std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        cache.seconds = now;
    }
    return {cache.text, cache.size};
}

bool statusAllowsBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

void buildAnswerHead(std::string& head, const Context& context, bool closing,
                     std::string_view date) {
    const ContextState& state = *context.state;
    const int status = state.committedStatus;
    head.clear();
    head.append("HTTP/1.1 ");
    appendNumber(head, static_cast<std::uint64_t>(status < 0 ? 0 : status));
    head.push_back(' ');
    const std::string_view reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    // Beast's text for an unknown status starts with '<' and is left out, but the space stays: 299
    // gives "HTTP/1.1 299 ".
    if (!reason.starts_with('<')) {
        head.append(reason);
    }
    head.append("\r\n");
    // Each line held here must already end in CRLF, as Date follows directly.
    head.append(state.answerHeaders);
    head.append("Date: ");
    head.append(date);
    head.append("\r\n");
    if (statusAllowsBody(status)) {
        head.append("Content-Length: ");
        appendNumber(head, state.body.size());
        head.append("\r\n");
    }
    // HTTP/1.1 connections persist by default, while a 1.0 client needs keep-alive spelled out.
    if (closing) {
        head.append("Connection: close\r\n");
    } else if (state.version == 10) {
        head.append("Connection: keep-alive\r\n");
    }
    head.append("\r\n");
}

}  // namespace murla

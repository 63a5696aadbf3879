// The answer's head, the Date header's cached value, and the frame's own refusals.

#include "server/http/answer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // Beast's status header streams its texts without including it

#include "server/http/context_state.h"
#include "text/text.h"

namespace murla {
namespace {

struct DateCache {
    std::time_t seconds = -1;
    char text[32];
    std::size_t size = 0;
};

thread_local DateCache dateCache;

std::string_view decimal(char (&digits)[24], std::uint64_t value) {
    return {digits,
            static_cast<std::size_t>(std::to_chars(digits, digits + 24, value).ptr - digits)};
}

}  // namespace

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
    std::string_view reason = boost::beast::http::obsolete_reason(
        boost::beast::http::int_to_status(static_cast<unsigned>(status)));
    if (reason.starts_with('<')) {
        reason = {};
    }
    char statusDigits[24];
    const std::string_view statusText =
        decimal(statusDigits, static_cast<std::uint64_t>(status < 0 ? 0 : status));
    constexpr std::string_view kLengthName = "Content-Length: ";
    char lengthDigits[24];
    const std::string_view lengthText =
        statusAllowsBody(status) ? decimal(lengthDigits, state.body.size()) : std::string_view{};
    const std::string_view connection = closing               ? "Connection: close\r\n"
                                        : state.version == 10 ? "Connection: keep-alive\r\n"
                                                              : "";

    // Reserved exactly once: the connection keeps this buffer while it is idle.
    std::size_t size = statusText.size() + reason.size() + state.answerHeaders.size() +
                       date.size() + connection.size() + 22;  // the fixed texts below
    if (!lengthText.empty()) {
        size += kLengthName.size() + lengthText.size() + 2;
    }
    head.clear();
    head.reserve(size);
    head.append("HTTP/1.1 ").append(statusText).append(" ").append(reason).append("\r\n");
    head.append(state.answerHeaders);
    head.append("Date: ").append(date).append("\r\n");
    if (!lengthText.empty()) {
        head.append(kLengthName).append(lengthText).append("\r\n");
    }
    head.append(connection).append("\r\n");
}

std::string refusal(int status) {
    std::string_view reason = "Bad Request";
    switch (status) {
        case 413:
            reason = "Content Too Large";
            break;
        case 431:
            reason = "Request Header Fields Too Large";
            break;
        case 501:
            reason = "Not Implemented";
            break;
        default:
            status = 400;
    }
    std::string body = std::to_string(status);
    body.append(" ").append(reason);
    std::string text = "HTTP/1.1 " + body;
    text.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ")
        .append(std::to_string(body.size()))
        .append("\r\nDate: ")
        .append(httpDate())
        .append("\r\nConnection: close\r\n\r\n")
        .append(body);
    return text;
}

}  // namespace murla

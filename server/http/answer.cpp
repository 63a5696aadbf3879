// The answer's head, the Date header's cached value, and the HTTP layer's own refusals.

#include "server/http/answer.h"

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ostream>  // Beast's status header streams its texts without including it

#include "server/http/context_state.h"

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

std::string_view httpDate(std::time_t seconds) {
    DateCache& cache = dateCache;
    if (cache.seconds != seconds) {
        std::tm parts{};
        ::gmtime_r(&seconds, &parts);
        cache.size =
            std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        cache.seconds = seconds;
    }
    return {cache.text, cache.size};
}

std::string_view httpDate() {
    return httpDate(std::time(nullptr));
}

bool statusAllowsBody(int status) {
    return status >= 200 && status != 204 && status != 304;
}

namespace {

enum class ConnectionHeader : std::uint8_t { None, Close, KeepAlive };

// What this thread's last head was made of, and the head.
struct HeadCache {
    std::time_t date = -1;
    int status = 0;
    ConnectionHeader connection = ConnectionHeader::None;
    std::size_t bodyLength = 0;  // the Content-Length, when the status allows one
    std::string answerHeaders;
    std::string head;
};

thread_local HeadCache headCache;

void makeHead(std::string& head, int status, std::string_view answerHeaders, std::string_view date,
              std::string_view connection, bool withLength, std::size_t bodyLength) {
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
        withLength ? decimal(lengthDigits, bodyLength) : std::string_view{};

    // Reserved exactly once: the connection keeps this buffer while it is idle.
    std::size_t size = statusText.size() + reason.size() + answerHeaders.size() + date.size() +
                       connection.size() + 22;  // the fixed texts below
    if (withLength) {
        size += kLengthName.size() + lengthText.size() + 2;
    }
    head.clear();
    head.reserve(size);
    head.append("HTTP/1.1 ").append(statusText).append(" ").append(reason).append("\r\n");
    head.append(answerHeaders);
    head.append("Date: ").append(date).append("\r\n");
    if (withLength) {
        head.append(kLengthName).append(lengthText).append("\r\n");
    }
    head.append(connection).append("\r\n");
}

}  // namespace

void buildAnswerHead(std::string& head, const Context& context, bool closing, std::time_t date) {
    const ContextState& state = *context.state;
    const int status = state.committedStatus;
    const bool withLength = statusAllowsBody(status);
    const std::size_t bodyLength = withLength ? state.body.size() : 0;
    const ConnectionHeader connection = closing               ? ConnectionHeader::Close
                                        : state.version == 10 ? ConnectionHeader::KeepAlive
                                                              : ConnectionHeader::None;
    HeadCache& cache = headCache;
    if (cache.date == date && cache.status == status && cache.connection == connection &&
        cache.bodyLength == bodyLength && cache.answerHeaders == state.answerHeaders) {
        head.assign(cache.head);
        return;
    }
    const std::string_view connectionText =
        connection == ConnectionHeader::Close       ? "Connection: close\r\n"
        : connection == ConnectionHeader::KeepAlive ? "Connection: keep-alive\r\n"
                                                    : "";
    makeHead(head, status, state.answerHeaders, httpDate(date), connectionText, withLength,
             bodyLength);
    // Remembered only while it is small: a head with large headers is no usual answer.
    if (head.size() > 1024) return;
    try {
        cache.head.assign(head);
        cache.answerHeaders.assign(state.answerHeaders);
    } catch (const std::bad_alloc&) {
        cache.date = -1;
        return;
    }
    cache.date = date;
    cache.status = status;
    cache.connection = connection;
    cache.bodyLength = bodyLength;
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

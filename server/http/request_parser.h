#pragma once
// The request parser: Beast's HTTP/1 grammar, with the head kept in the connection's
// arena and the body read past and dropped, but for a bounded part that a route which
// reads bodies may ask for (keepBody).

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

#include "server/http/context_state.h"

namespace murla {

// A Host value as a request may carry it: a host name, an IPv4 address or an IP
// literal in brackets, with a port when it has one; empty is allowed.
bool isValidHost(std::string_view value);

// The length of the empty line (CR LF, or a bare LF) at the start of `data`, or 0.
std::size_t emptyLineLength(std::string_view data);

// Whether every byte of a request target is one its grammar allows (a path, a query, an
// authority, an IP literal's brackets, "*"): a control, a blank, a quote or a byte
// past ASCII is none.
bool isValidTarget(std::string_view target);

// Where the minor digit stands in the request line that starts `data`, when that line
// is whole and names HTTP/1.2 to HTTP/1.9; 0 else. The parser takes only 1.0 and 1.1,
// and a later 1.x is to be served as 1.1.
std::size_t laterMinorVersionAt(std::string_view data);

// Whether a Transfer-Encoding value names a coding other than chunked: one the HTTP layer
// cannot decode. Empty list elements name none.
bool namesOtherCoding(std::string_view value);

// Whether the unparsed bytes of a head hold a line ended by a bare line feed: the
// parser takes only CR LF, and would wait behind it for a head end that may never
// come. Bytes before `from` were looked at already.
bool holdsBareLineFeed(std::string_view pending, std::size_t from);

// Whether the unparsed bytes after a chunk hold a complete chunk-size line that is
// not well formed, which the parser's extension scan would wait behind.
bool chunkLineIsStuck(std::string_view pending);

// What a connection buffers of one chunk-size line (extensions included) and of the
// trailers; body bytes themselves are consumed as they arrive.
inline constexpr std::size_t kChunkLineLimit = 64 * 1024;

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    // Room for the header lines most requests carry, taken at once from the arena rather
    // than grown one, two, four lines at a time.
    static constexpr std::size_t kUsualFields = 8;

    explicit RequestParser(std::pmr::polymorphic_allocator<char> allocator)
        : fields(allocator), method(allocator), target(allocator) {
        fields.lines.reserve(kUsualFields);
    }

    Fields fields;
    std::pmr::string method;
    std::pmr::string target;
    unsigned version = 11;

    // Whether the head named any transfer coding at all.
    bool sawTransferEncoding = false;

    // The body's first `limit` bytes go to `into`, the rest is dropped; before
    // the first parse.
    void keepBody(std::string* into, std::size_t limit) {
        keptBody = into;
        keptLimit = limit;
    }

    // An HTTP/1.0 request with a transfer coding may have been framed otherwise by an
    // intermediary: its connection ends with its answer.
    bool keepsConnection() const { return keep_alive() && !(version == 10 && sawTransferEncoding); }

    // Parses what `data` holds of the request, as Beast's put does, after passing over
    // one empty line a client may send before a request (after a body, say). Until its
    // request line is whole the parser consumes nothing, so `data` starts where the
    // request does.
    std::size_t parse(std::string_view data, boost::beast::error_code& error) {
        std::size_t skipped = 0;
        if (!passedEmptyLine && !sawRequestLine) {
            if (data == "\r") {
                // Half an empty line: the parser would refuse it as a request.
                error = boost::beast::http::error::need_more;
                return 0;
            }
            skipped = emptyLineLength(data);
            passedEmptyLine = skipped > 0;
        }
        const std::string_view rest = data.substr(skipped);
        if (const std::size_t minor = sawRequestLine ? 0 : laterMinorVersionAt(rest)) {
            std::string asOneOne(rest);
            asOneOne[minor] = '1';
            return skipped + put(boost::asio::buffer(asOneOne), error);
        }
        return skipped + put(boost::asio::buffer(rest), error);
    }

    // The empty line a request may follow came before this parser began: a second
    // one is no request line.
    void emptyLinePassed() { passedEmptyLine = true; }

    // The head names a transfer coding the HTTP layer cannot decode (501, not 400).
    bool otherCoding = false;

    // Whether `pending`, what the parser left unconsumed, can never complete: the
    // caller refuses the request then instead of waiting for more.
    bool isStuck(std::string_view pending) {
        if (pending.size() < checkedBytes) checkedBytes = 0;
        if (!is_header_done()) {
            const bool stuck = holdsBareLineFeed(pending, checkedBytes);
            checkedBytes = pending.size();
            return stuck;
        }
        return chunked() && !sawLastChunk && chunkLineIsStuck(pending);
    }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    std::string* keptBody = nullptr;
    std::size_t keptLimit = 0;
    bool passedEmptyLine = false;
    bool sawRequestLine = false;
    bool sawLastChunk = false;
    std::size_t checkedBytes = 0;
    unsigned hostLines = 0;
    bool hostValid = true;

    void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                         int versionNumber, error_code& error) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = versionNumber == 10 ? 10 : 11;
        sawRequestLine = true;
        checkedBytes = 0;
        error = isValidTarget(target) ? error_code() : boost::beast::http::error::bad_target;
    }
    void on_response_impl(int, string_view, int, error_code& error) override { error = {}; }
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& error) override {
        checkedBytes = 0;
        const auto allocator = fields.lines.get_allocator();
        fields.lines.push_back({std::pmr::string(nameText.data(), nameText.size(), allocator),
                                std::pmr::string(value.data(), value.size(), allocator)});
        if (name == boost::beast::http::field::transfer_encoding) {
            sawTransferEncoding = true;
            otherCoding =
                otherCoding || namesOtherCoding(std::string_view(value.data(), value.size()));
        }
        if (name == boost::beast::http::field::host) {
            ++hostLines;
            hostValid = hostValid && isValidHost(std::string_view(value.data(), value.size()));
        }
        error = {};
    }
    // A request body is framed by chunked as its last coding or not at all: any other
    // coding leaves its length unknown, and reading it as empty would serve the body as
    // the next request. Framed so, a coding applied before chunked is one the HTTP layer
    // cannot decode. An HTTP/1.1 request names its host exactly once; a second or a
    // malformed one cannot be told from an attempt to reach another host.
    void on_header_impl(error_code& error) override {
        if (sawTransferEncoding && !chunked()) {
            otherCoding = false;
            error = boost::beast::http::error::bad_transfer_encoding;
        } else if (otherCoding) {
            error = boost::beast::http::error::bad_transfer_encoding;
        } else if (hostLines > 1 || !hostValid || (version == 11 && hostLines == 0)) {
            error = boost::beast::http::error::bad_value;
        } else {
            error = {};
        }
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& error) override {
        error = {};
    }
    void keep(string_view body) {
        if (keptBody == nullptr || keptBody->size() >= keptLimit) return;
        keptBody->append(body.data(), std::min(body.size(), keptLimit - keptBody->size()));
    }
    std::size_t on_body_impl(string_view body, error_code& error) override {
        keep(body);
        error = {};
        return body.size();
    }
    // An extension never spans lines: one that does was read past its line's end.
    void on_chunk_header_impl(std::uint64_t size, string_view extensions,
                              error_code& error) override {
        sawLastChunk = size == 0;
        checkedBytes = 0;
        const bool spansLines = extensions.find_first_of("\r\n") != string_view::npos;
        error = extensions.size() > kChunkLineLimit || spansLines
                    ? error_code(boost::beast::http::error::bad_chunk_extension)
                    : error_code();
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override {
        keep(body);
        error = {};
        return body.size();
    }
    void on_finish_impl(error_code& error) override { error = {}; }
};

}  // namespace murla

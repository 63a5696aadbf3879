#pragma once
// The request parser: Beast's HTTP/1 grammar, with the head kept in the connection's
// arena and the body read past and dropped (no handler reads one).

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <string>

#include "server/context_state.h"

namespace murla {

// What a connection buffers of one chunk-size line (extensions included) and of the
// trailers; body bytes themselves are consumed as they arrive.
inline constexpr std::size_t kChunkLineLimit = 64 * 1024;

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    explicit RequestParser(std::pmr::polymorphic_allocator<char> allocator)
        : fields(allocator), method(allocator), target(allocator) {}

    Fields fields;
    std::pmr::string method;
    std::pmr::string target;
    unsigned version = 11;

    // Whether the head named any transfer coding at all.
    bool sawTransferEncoding = false;

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view methodText, string_view targetText,
                         int versionNumber, error_code& error) override {
        method.assign(methodText.data(), methodText.size());
        target.assign(targetText.data(), targetText.size());
        version = versionNumber == 10 ? 10 : 11;
        error = {};
    }
    void on_response_impl(int, string_view, int, error_code& error) override { error = {}; }
    void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value,
                       error_code& error) override {
        const auto allocator = fields.lines.get_allocator();
        fields.lines.push_back({std::pmr::string(nameText.data(), nameText.size(), allocator),
                                std::pmr::string(value.data(), value.size(), allocator)});
        sawTransferEncoding =
            sawTransferEncoding || name == boost::beast::http::field::transfer_encoding;
        error = {};
    }
    // A request body is framed by chunked as its last coding or not at all: any other
    // coding leaves its length unknown, and reading it as empty would serve the body as
    // the next request.
    void on_header_impl(error_code& error) override {
        error = sawTransferEncoding && !chunked()
                    ? error_code(boost::beast::http::error::bad_transfer_encoding)
                    : error_code();
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& error) override {
        error = {};
    }
    std::size_t on_body_impl(string_view body, error_code& error) override {
        error = {};
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& error) override {
        error = extensions.size() > kChunkLineLimit
                    ? error_code(boost::beast::http::error::bad_chunk_extension)
                    : error_code();
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override {
        error = {};
        return body.size();
    }
    void on_finish_impl(error_code& error) override { error = {}; }
};

}  // namespace murla

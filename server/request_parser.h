#pragma once
// The request parser: Beast's HTTP/1 grammar, with the head kept in the connection's
// arena and the body read past and dropped (no handler reads one).

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <string>

#include "server/frame.h"

namespace murla {

class RequestParser : public boost::beast::http::basic_parser<true> {
  public:
    explicit RequestParser(std::pmr::polymorphic_allocator<char> allocator)
        : fields(allocator), method(allocator), target(allocator) {}

    Fields fields;
    std::pmr::string method;
    std::pmr::string target;
    unsigned version = 11;

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    // Beast's fields hold a name or value of at most this many bytes; a longer one is
    // a head too large, not a failure of the server.
    static constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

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
        if (nameText.size() >= kMaxFieldPart || value.size() >= kMaxFieldPart) {
            error = boost::beast::http::error::header_limit;
            return;
        }
        fields.insert(name, nameText, value);
        error = {};
    }
    void on_header_impl(error_code& error) override { error = {}; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& error) override {
        error = {};
    }
    std::size_t on_body_impl(string_view body, error_code& error) override {
        error = {};
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code& error) override {
        error = {};
    }
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& error) override {
        error = {};
        return body.size();
    }
    void on_finish_impl(error_code& error) override { error = {}; }
};

}  // namespace murla

// The request target read: origin, path and query, the path percent-decoded.

#include "server/http/request_target.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "server/http/context_state.h"
#include "text/ascii.h"

namespace murla {
namespace {

bool startsWithScheme(std::string_view target) {
    const auto hasPrefix = [target](std::string_view prefix) {
        return target.size() >= prefix.size() &&
               boost::beast::iequals(target.substr(0, prefix.size()), prefix);
    };
    return hasPrefix("http://") || hasPrefix("https://");
}

}  // namespace

bool percentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) {
            return false;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Splits the target into origin (absolute URLs only), path and query; the path is
// percent-decoded into `decoded` when it holds an escape. False on a malformed escape.
bool readTarget(Context& context, std::string& decoded) {
    std::string_view rest = context.target;
    if (startsWithScheme(rest)) {
        const std::size_t authority = rest.find("://") + 3;
        const std::size_t pathAt = std::min(rest.find_first_of("/?", authority), rest.size());
        context.state->origin = rest.substr(0, pathAt);
        rest.remove_prefix(pathAt);
    }
    const std::size_t mark = rest.find('?');
    std::string_view path = rest.substr(0, mark);
    context.query = mark == std::string_view::npos ? std::string_view{} : rest.substr(mark + 1);
    if (path.empty() && !context.state->origin.empty()) {
        path = "/";
    }
    if (path.find('%') == std::string_view::npos) {
        context.path = path;
        return true;
    }
    if (!percentDecode(path, decoded)) {
        return false;
    }
    context.path = decoded;
    return true;
}

}  // namespace murla

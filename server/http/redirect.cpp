// The trailing-slash redirect, and the escapes of the path in its Location and body.

#include "server/http/redirect.h"

#include "server/http/context_state.h"
#include "server/http/debug_notice.h"
#include "text/ascii.h"

namespace murla {
namespace {

// Unreserved characters, sub-delimiters, ":", "@" and "/" stand as they are in a path.
bool staysInPath(unsigned char c) {
    // Plain ASCII ranges: a byte of 0x80 or above fails here and in the search below, so it gets
    // escaped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    // "%" and "?" are missing from the list, so one inside a path is escaped and cannot pass for
    // an escape or start the query.
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

}  // namespace

void appendPathEscaped(std::string& out, std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (staysInPath(byte)) {
            out.push_back(c);
        } else {
            out.append(percentEscape(byte).data(), 3);
        }
    }
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        // Each input character is looked at once, so the "&" of an entity just written is not
        // escaped again.
        switch (c) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&#34;");
                break;
            case '\'':
                out.append("&#39;");
                break;
            default:
                out.push_back(c);
        }
    }
}

void redirect(Context& context, std::string_view newPath) {
    const bool get = context.method == "GET";
    // A client may repeat a 301 as GET, while 307 keeps method and body, so all but GET get 307.
    const int status = get ? 301 : 307;
    std::string location(context.state->origin);
    appendPathEscaped(location, newPath);
    if (!context.query.empty()) {
        location.push_back('?');
        // Added as it stands: path escaping would turn its "%" into "%25".
        location.append(context.query);
    }
    debugNotice(context.state->connection->errFd, "redirecting request " + std::to_string(status) +
                                                      ": " + std::string(context.path) + " --> " +
                                                      location);
    setStatus(context, status);
    addHeader(context, "Location", location);
    // Other methods write nothing here, and finishAnswer commits their empty answer.
    if (get) {
        addHeader(context, "Content-Type", "text/html; charset=utf-8");
        std::string body = "<a href=\"";
        // Path escaping leaves "&" and "'" alone, so the link needs this too: "/a&b/" becomes
        // "/a&amp;b/".
        appendHtmlEscaped(body, location);
        body.append("\">Moved Permanently</a>.\n\n");
        writeBody(context, body);
    }
}

std::string slashVariant(std::string_view path) {
    // The length check keeps "/" from becoming empty. Only one slash goes: "/a//" gives "/a/".
    if (path.size() > 1 && path.ends_with('/')) {
        return std::string(path.substr(0, path.size() - 1));
    }
    std::string longer(path);
    longer.push_back('/');
    return longer;
}

}  // namespace murla

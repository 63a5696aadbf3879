// The request context: the head's fields, the status, the answer's headers and body.

#include "server/http/context.h"

#include <boost/beast/core/string.hpp>

#include "server/http/context_state.h"
#include "server/http/debug_notice.h"

namespace murla {
namespace {

// Collects an answer in memory while a request runs, and looks up the request's own fields. The
// sign of written decides what may still change: while it is negative, headers are added as text
// lines; the first body write sets it to 0 and fixes the head's status. resetContext restores that
// starting point, so it has to run before the context serves another request. Line breaks in
// header names and values become spaces, which lets hasHeader split the text at line ends.
void appendHeaderText(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    out.append(text);
    // A line break would let a value start a header of its own. Values almost never
    // hold one: look with memchr first, then replace byte by byte.
    if (text.find('\r') == std::string_view::npos && text.find('\n') == std::string_view::npos) {
        return;
    }
    for (auto it = out.begin() + static_cast<std::ptrdiff_t>(at); it != out.end(); ++it) {
        if (*it == '\r' || *it == '\n') {
            *it = ' ';
        }
    }
}

}  // namespace

// Clearing the strings keeps their capacity for the next request; peer and peerIdentity are left
// as they are.
void resetContext(Context& context) {
    ContextState& state = *context.state;
    context.method = {};
    context.target = {};
    context.path = {};
    context.query = {};
    context.status = 200;
    context.written = -1;
    state.fields = nullptr;
    state.version = 11;
    state.origin = {};
    state.committedStatus = 0;
    state.chainEnd = -1;
    state.answerHeaders.clear();
    state.body.clear();
    state.scratch.clear();
    state.park = {};
}

std::string_view requestBody(const Context& context) {
    return context.state == nullptr ? std::string_view{} : context.state->requestBody;
}

// An absent header and one sent empty both give an empty view; otherwise the view points into the
// stored value.
std::string_view header(const Context& context, std::string_view name) {
    const Fields* fields = context.state == nullptr ? nullptr : context.state->fields;
    if (fields == nullptr) {
        return {};
    }
    const HeaderField* found = fields->find(name);
    return found == nullptr ? std::string_view{} : std::string_view(found->value);
}

const HeaderField* Fields::find(std::string_view name) const {
    for (const HeaderField& line : lines) {
        if (boost::beast::iequals(line.name, name)) {
            return &line;
        }
    }
    return nullptr;
}

void setStatus(Context& context, int status) {
    if (context.written >= 0 && status != context.status) {
        debugNotice(context.state->connection->errFd,
                    "[WARNING] Headers were already written. Wanted to override status code " +
                        std::to_string(context.status) + " with " + std::to_string(status));
    }
    // Stored even after the commit: a head committed with 200 and then set to 500 leaves
    // committedStatus at 200 and status at 500.
    context.status = status;
}

// A repeated name adds a second line instead of replacing the first.
void addHeader(Context& context, std::string_view name, std::string_view value) {
    if (context.written >= 0) {
        return;
    }
    std::string& out = context.state->answerHeaders;
    appendHeaderText(out, name);
    out.append(": ");
    appendHeaderText(out, value);
    out.append("\r\n");
}

bool hasHeader(const Context& context, std::string_view name) {
    std::string_view rest = context.state->answerHeaders;
    while (!rest.empty()) {
        // For "ETag: x" and its line end, the end is found at 7, so 9 bytes are dropped and the
        // next line comes to the front.
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        const std::size_t colon = line.find(':');
        if (boost::beast::iequals(line.substr(0, colon), name)) {
            return true;
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    return false;
}

namespace {

// The first write commits the head with the status recorded then.
void commitHead(Context& context) {
    // An empty write commits too: written goes from -1 to 0, and headers added later are ignored.
    if (context.written < 0) {
        context.state->committedStatus = context.status;
        context.written = 0;
    }
}

}  // namespace

void writeBody(Context& context, std::string_view bytes) {
    commitHead(context);
    context.state->body.append(bytes);
    context.written += static_cast<std::int64_t>(bytes.size());
}

void writeBodyTaking(Context& context, std::string& bytes) {
    ContextState& state = *context.state;
    if (!state.body.empty()) {
        writeBody(context, bytes);
        bytes.clear();
        return;
    }
    // The usual answer is one buffer: handed over instead of copied.
    commitHead(context);
    // The caller's string receives the empty body's old buffer in exchange, so that capacity is
    // not lost.
    state.body.swap(bytes);
    bytes.clear();
    context.written += static_cast<std::int64_t>(state.body.size());
}

}  // namespace murla

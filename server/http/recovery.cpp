// The recovery: a handler's escaping exception becomes status 500 and a report of the
// request's head (secrets masked), the message and the stack, written off the io thread.

#include "server/http/recovery.h"

#include <cxxabi.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "logging/line_writer.h"
#include "server/http/context_state.h"
#include "server/http/server_state.h"
#include "server/loop/throw_trace.h"
#include "server/net/client_address.h"
#include "system/stream_write.h"
#include "text/local_time.h"
#include "text/prefixed_lines.h"

namespace murla {
namespace {

std::mutex reportMutex;

// Header names as the report shows them: "x-real-ip" becomes "X-Real-Ip".
std::string canonicalName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = c == '-';
    }
    return out;
}

bool isSecretHeader(std::string_view name) {
    return boost::beast::iequals(name, "Authorization") ||
           boost::beast::iequals(name, "Proxy-Authorization") ||
           boost::beast::iequals(name, "Cookie");
}

void appendOneLine(std::string& out, std::string_view value) {
    for (const char c : value) {
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
}

// The symbolizer keeps a state per thread (the parsed debug information) that is never
// freed, so every report is symbolized on one long-lived thread: a fresh thread per
// report would leak that state each time. Null while that thread cannot be had.
boost::asio::thread_pool* symbolizer() {
    static std::mutex mutex;
    static boost::asio::thread_pool* pool = nullptr;  // never joined: it outlives serving
    const std::lock_guard lock(mutex);
    if (pool == nullptr) {
        try {
            pool = new boost::asio::thread_pool(1);
        } catch (...) {
            return nullptr;
        }
    }
    return pool;
}

void writeReport(int fd, std::string_view head, std::string_view message,
                 const std::vector<void*>& frames, bool journal);
// The request head as the recovery report shows it, with secrets masked.
void appendRequestHead(std::string& out, const Context& context);

// Writes the report on the symbolizer thread and then calls `written`. Without that
// thread the report is written here: slow for this one request, but not lost. The
// thread gets copies, not the request's own state, which goes with its connection
// when serving ends before the report is written.
void writeReportOffThread(int fd, bool journal, const Context& context, std::string_view message,
                          const std::vector<void*>& frames, const Resume& written) {
    std::string head;
    appendRequestHead(head, context);
    const auto write = [=, message = std::string(message)] {
        try {
            writeReport(fd, head, message, frames, journal);
        } catch (...) {
            // No memory for the report: the 500 answer still goes out.
        }
        written();
    };
    if (boost::asio::thread_pool* pool = symbolizer()) {
        try {
            boost::asio::post(*pool, write);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    write();
}

std::string currentFailureMessage() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type == nullptr) {
            return "unknown exception";
        }
        int status = 0;
        const std::unique_ptr<char, void (*)(void*)> name(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        return "exception of type " + std::string(status == 0 && name ? name.get() : type->name());
    }
}

void appendRequestHead(std::string& out, const Context& context) {
    const ContextState& state = *context.state;
    out.append(context.method);
    out.push_back(' ');
    out.append(context.target);
    out.append(state.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    if (state.fields == nullptr) {
        out.append("\r\n");
        return;
    }
    const Fields& fields = *state.fields;
    if (const std::string_view host = header(context, "Host");
        !host.empty() && state.origin.empty()) {
        out.append("Host: ");
        appendOneLine(out, host);
        out.append("\r\n");
    }
    std::string codings;
    for (const auto& field : fields) {
        if (boost::beast::iequals(field.name, "Transfer-Encoding")) {
            if (!codings.empty()) {
                codings.push_back(',');
            }
            codings.append(field.value);
        }
    }
    if (!codings.empty()) {
        out.append("Transfer-Encoding: ");
        appendOneLine(out, codings);
        out.append("\r\n");
    }
    if (!state.keepAlive) {
        out.append("Connection: close\r\n");
    }
    std::vector<std::pair<std::string, std::string_view>> lines;
    for (const auto& field : fields) {
        const std::string_view name = field.name;
        if (boost::beast::iequals(name, "Host") ||
            boost::beast::iequals(name, "Transfer-Encoding") ||
            boost::beast::iequals(name, "Connection") || boost::beast::iequals(name, "Trailer")) {
            continue;
        }
        lines.emplace_back(canonicalName(name), isSecretHeader(name)
                                                    ? std::string_view("*")
                                                    : std::string_view(field.value));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : lines) {
        out.append(name);
        out.append(": ");
        appendOneLine(out, value);
        out.append("\r\n");
    }
    out.append("\r\n");
}

}  // namespace

namespace {

void writeReport(int fd, std::string_view head, std::string_view message,
                 const std::vector<void*>& frames, bool journal) {
    std::string report = "\n\n\x1b[31m";
    appendLocalDateTime(report, std::time(nullptr), " ");
    report.append(" [Recovery] panic recovered:\n");
    report.append(head);
    report.push_back('\n');
    report.append(message);
    report.push_back('\n');
    // The symbolizer is not known to be thread-safe; the writer's mutex covers it too.
    const std::lock_guard lock(reportMutex);
    appendTrace(report, frames);
    report.append("\x1b[0m\n");
    // On the journal every line of the report is an entry of its own, each at error.
    logging::writeLines({.fd = fd, .journal = journal}, logging::Level::Error, report);
}

}  // namespace

Task recover(const Server& server, Context& context, const Handler& handler) {
    bool failed = false;
    std::string message;
    std::vector<void*> frames;
    try {
        co_await handler(context);
    } catch (...) {
        failed = true;
        frames = takeThrowTrace();
        message = currentFailureMessage();
    }
    if (!failed) {
        co_return;
    }
    // Symbolizing reads debug information and source files: not on an io thread.
    const int fd = server.state->streams.err;
    const bool journal = server.state->journalErr;
    co_await awaitCallback([&](Resume written) {
        writeReportOffThread(fd, journal, context, message, frames, written);
    });
    setStatus(context, 500);
    if (context.written < 0) {
        // The 500 answer is untyped and empty, whatever the handler had set; the
        // request's finish commits it.
        context.state->answerHeaders.clear();
    }
}

}  // namespace murla

// The stack of each C++ throw, taken at the throw point: by the time the recovery's
// catch runs, the frames that failed have been unwound. And the lines of such a stack.

#include "server/loop/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <boost/stacktrace/frame.hpp>
#include <cstdio>
#include <fstream>
#include <string>
#include <typeinfo>

#include "text/blanks.h"

namespace murla {
namespace {

constexpr int kMaxFrames = 64;

struct ThrowTrace {
    std::array<void*, kMaxFrames> frames{};
    int count = 0;
};

thread_local ThrowTrace lastThrow;

std::string sourceLine(const std::string& file, std::size_t line) {
    std::ifstream in(file);
    std::string text;
    for (std::size_t i = 0; i < line && std::getline(in, text); ++i) {
    }
    if (!in) {
        return {};
    }
    return std::string(trimBlanks(text, kWhitespace));
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

CxaThrow realCxaThrow() {
    static const auto real = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    return real;
}

}  // namespace

std::vector<void*> takeThrowTrace() {
    ThrowTrace& trace = lastThrow;
    // Frame 0 is the hook below.
    std::vector<void*> frames;
    if (trace.count > 1) {
        frames.assign(trace.frames.begin() + 1, trace.frames.begin() + trace.count);
    }
    trace.count = 0;
    return frames;
}

void restoreThrowTrace(const std::vector<void*>& frames) {
    ThrowTrace& trace = lastThrow;
    trace.count = 0;
    trace.frames[trace.count++] = nullptr;
    for (void* frame : frames) {
        if (trace.count == kMaxFrames) {
            break;
        }
        trace.frames[trace.count++] = frame;
    }
}

void appendTrace(std::string& out, const std::vector<void*>& frames) {
    for (void* address : frames) {
        // A return address points past its call; the call is one byte before.
        const boost::stacktrace::frame frame(static_cast<const char*>(address) - 1);
        std::string file = frame.source_file();
        const std::size_t line = frame.source_line();
        char text[32];
        std::snprintf(text, sizeof text, "%zu (0x%zx)\n", line,
                      reinterpret_cast<std::size_t>(address));
        out.append(file.empty() ? "???" : file);
        out.push_back(':');
        out.append(text);
        if (file.empty() || line == 0) {
            continue;
        }
        std::ifstream probe(file);
        if (!probe) {
            continue;
        }
        std::string name = frame.name();
        std::string source = sourceLine(file, line);
        out.push_back('\t');
        out.append(name.empty() ? "???" : name);
        out.append(": ");
        out.append(source.empty() ? "???" : source);
        out.push_back('\n');
    }
}

}  // namespace murla

// Interposed on the C++ runtime's own: every throw of the process passes here.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
    murla::ThrowTrace& trace = murla::lastThrow;
    trace.count = ::backtrace(trace.frames.data(), murla::kMaxFrames);
    murla::realCxaThrow()(thrown, type, destroy);
    __builtin_unreachable();
}
}  // namespace __cxxabiv1

// The stack of each C++ throw, taken at the throw point: by the time the recovery's
// catch runs, the frames that failed have been unwound.

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <typeinfo>

#include "server/http/recovery.h"
#include "text/text.h"

namespace murla {
namespace {

constexpr int kMaxFrames = 64;

struct ThrowTrace {
    std::array<void*, kMaxFrames> frames{};
    int count = 0;
};

thread_local ThrowTrace lastThrow;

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

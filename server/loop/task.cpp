// The request coroutine's frames: recycled per thread by size class, so that a request
// allocates no frame once its loop has served a few.

#include "server/loop/task.h"

#include <array>
#include <new>
#include <vector>

namespace murla {
namespace {

// Frames by size class of 64 bytes up to 2 KiB, a few kept per class and thread: a
// request's chain takes and returns the same handful every time.
constexpr std::size_t kClassSize = 64;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kKeptPerClass = 16;

struct FrameCache {
    std::array<std::vector<void*>, kClasses> spare;
    ~FrameCache() {
        for (auto& frames : spare) {
            for (void* frame : frames)
                ::operator delete(frame);
        }
    }
};

thread_local FrameCache frameCache;

std::size_t classOf(std::size_t size) {
    return (size + kClassSize - 1) / kClassSize;
}

}  // namespace

void* Task::promise_type::operator new(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    // A reused frame would hide a use after free from the sanitizer.
    return ::operator new(size);
#endif
    const std::size_t index = classOf(size);
    if (index < kClasses) {
        std::vector<void*>& spare = frameCache.spare[index];
        if (!spare.empty()) {
            void* frame = spare.back();
            spare.pop_back();
            return frame;
        }
        return ::operator new(index* kClassSize);
    }
    return ::operator new(size);
}

void Task::promise_type::operator delete(void* frame, std::size_t size) noexcept {
#if defined(__SANITIZE_ADDRESS__)
    ::operator delete(frame);
    return;
#endif
    const std::size_t index = classOf(size);
    if (index < kClasses) {
        std::vector<void*>& spare = frameCache.spare[index];
        if (spare.size() < kKeptPerClass) {
            try {
                if (spare.capacity() == 0) spare.reserve(kKeptPerClass);
                spare.push_back(frame);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    ::operator delete(frame);
}

}  // namespace murla

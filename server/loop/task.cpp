// The request coroutine's frames: recycled per thread by size class, so that a request
// allocates no frame once its loop has served a few.

#include "server/loop/task.h"

#include <array>
#include <cstdint>
#include <new>
#include <utility>

namespace murla {
namespace {

// Frames by size class of 64 bytes up to 2 KiB, a few kept per class and thread: a
// request's chain takes and returns the same handful every time.
constexpr std::size_t kClassSize = 64;
constexpr std::size_t kClasses = 32;
constexpr std::size_t kKeptPerClass = 16;

// A spare frame's first bytes link it to the next spare of its class.
struct Spare {
    Spare* next;
};

// Plain data, so that a thread reaches its own with no guard; the frames it keeps are
// freed by the reaper below, which the first kept frame sets up.
struct FrameCache {
    std::array<Spare*, kClasses> spare;
    std::array<std::uint8_t, kClasses> kept;
    bool armed;   // the reaper is set up
    bool reaped;  // and has run: the thread ends
};

thread_local FrameCache frameCache{};

struct Reaper {
    bool used = false;
    ~Reaper() {
        FrameCache& cache = frameCache;
        cache.reaped = true;
        for (Spare*& spare : cache.spare) {
            while (spare != nullptr) {
                ::operator delete(std::exchange(spare, spare->next));
            }
        }
    }
};

thread_local Reaper reaper;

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
        FrameCache& cache = frameCache;
        if (Spare* spare = cache.spare[index]; spare != nullptr) {
            cache.spare[index] = spare->next;
            --cache.kept[index];
            return spare;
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
    FrameCache& cache = frameCache;
    // Past the reaper (a frame freed as its thread ends) nothing more is kept.
    if (index < kClasses && cache.kept[index] < kKeptPerClass && !cache.reaped) {
        if (!cache.armed) {
            cache.armed = true;
            reaper.used = true;  // its first use registers its end with the thread's
        }
        cache.spare[index] = ::new (frame) Spare{cache.spare[index]};
        ++cache.kept[index];
        return;
    }
    ::operator delete(frame);
}

}  // namespace murla

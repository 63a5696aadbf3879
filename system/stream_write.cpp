#include "system/stream_write.h"

#include <limits.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include "system/write_all.h"

namespace murla {
namespace {

std::shared_mutex outputMutex;
std::shared_mutex errorMutex;

// Shared unless both can be seen and differ: a wrong "different" would tear lines, a
// wrong "same" only makes one stream wait for the other.
bool standardStreamsDiffer() {
    struct stat out {};
    struct stat err {};
    return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 &&
           (out.st_dev != err.st_dev || out.st_ino != err.st_ino);
}

// One slot per writing thread, each on a cache line of its own: `writing` while its
// thread writes without a lock. A thread that finds none free takes the shared lock.
struct alignas(64) WriterSlot {
    std::atomic<bool> taken{false};
    std::atomic<bool> writing{false};
};

std::array<WriterSlot, 64> writerSlots;
// Longer writes in progress (each with its stream to itself): short writes take the
// shared lock meanwhile.
std::atomic<int> longWrites{0};

// The thread's slot: a plain pointer, so that it still reads as "none" while the
// thread's other thread-locals end (a held access-log line's last write among them).
thread_local WriterSlot* ownSlot = nullptr;
thread_local bool slotSought = false;

// Gives the slot back as its thread ends.
struct SlotRelease {
    bool armed = false;
    ~SlotRelease() {
        if (WriterSlot* slot = std::exchange(ownSlot, nullptr); slot != nullptr) {
            slot->taken.store(false);
        }
    }
};

thread_local SlotRelease slotRelease;

WriterSlot* threadSlot() {
    if (slotSought) return ownSlot;
    slotSought = true;
    for (WriterSlot& candidate : writerSlots) {
        bool expected = false;
        if (candidate.taken.compare_exchange_strong(expected, true)) {
            slotRelease.armed = true;  // its first use registers its end with the thread's
            ownSlot = &candidate;
            break;
        }
    }
    return ownSlot;
}

}  // namespace

std::shared_mutex& streamMutex(int fd) {
    static const bool differ = standardStreamsDiffer();
    return fd == 2 && differ ? errorMutex : outputMutex;
}

StreamToItself::StreamToItself(int fd) : lock(streamMutex(fd)) {
    longWrites.fetch_add(1);
    // A short write that began before the count rose is waited for; one that begins
    // after it sees the count and takes the shared lock, which this one holds alone.
    for (const WriterSlot& slot : writerSlots) {
        while (slot.writing.load())
            std::this_thread::yield();
    }
}

StreamToItself::~StreamToItself() {
    longWrites.fetch_sub(1);
}

int writeStream(int fd, std::string_view bytes) {
    if (bytes.size() > PIPE_BUF) {
        const StreamToItself itself(fd);
        return writeAll(fd, bytes);
    }
    if (WriterSlot* slot = threadSlot(); slot != nullptr) {
        // Both sequentially consistent: of this store and the count's rise, each side
        // sees the other's, so either the longer write waits or this one takes the lock.
        slot->writing.store(true);
        if (longWrites.load() == 0) {
            const int result = writeAll(fd, bytes);
            slot->writing.store(false);
            return result;
        }
        slot->writing.store(false);
    }
    const std::shared_lock lock(streamMutex(fd));
    return writeAll(fd, bytes);
}

}  // namespace murla

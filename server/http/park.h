#pragma once
// Parked requests: a request whose handler parks it waits for an event without holding a
// request slot, its coroutine or a thread. Its connection keeps its record, a small
// ParkedRequest and its time limit; the answer, asked of the parker when the event comes,
// the limit passes or serving stops, takes a slot again for as long as it is written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/http/context.h"

namespace murla {

struct Loop;
struct Connection;
struct Route;

// What ended a parked request's wait.
enum class ParkEnd : std::uint8_t {
    Woken,      // wakeParked for its channel
    TimeLimit,  // its limit passed
    Stop,       // an orderly stop reached it
};

// Writes the parked request's answer into `context` as a handler would, without waiting;
// on the loop's thread. `channel` and `cookie` are the park's.
using ParkedAnswerer = void (*)(const void* channel, std::uint64_t cookie, ParkEnd why,
                                Context& context);

// In a handler that has written nothing: parks the request of `context` on `channel`
// for at most `limit` (above zero); the handler returns at once after. The answer is
// then `answer`'s, logged as the request's with the time it waited.
void parkRequest(Context& context, const void* channel, std::uint64_t cookie,
                 std::chrono::milliseconds limit, ParkedAnswerer answer);

// From any thread: the requests parked on `channel`, on every loop, are answered, each
// loop its own, a bounded number per turn so that its other connections go on.
void wakeParked(const void* channel);

// Requests parked now, on every loop.
std::size_t parkedCount();

// ---- For the HTTP layer's loops -------------------------------------------------------

// What a parked connection keeps of its request.
struct ParkedRequest {
    const void* channel = nullptr;
    std::uint64_t cookie = 0;
    ParkedAnswerer answer = nullptr;
    std::chrono::system_clock::time_point start{};  // its chain's start
    const Route* route = nullptr;                   // for its log line
    std::string client;                             // as its access-log line names it
    std::string method;
    std::string path;   // a route's: short
    std::string input;  // bytes the client sent after it: its next request's
    unsigned version = 11;
    bool keepAlive = true;
    bool woken = false;
};

// A loop that serves connections joins before it turns and leaves when it has ended, so
// that a wake reaches every loop that may hold parked requests.
void joinParkingLot(Loop& loop);
void leaveParkingLot(Loop& loop);
// After each turn: answers some of the loop's woken parked requests; true when more wait.
bool answerWokenParked(Loop& loop);

// The count kept by the connections as they park and unpark.
void countParked(std::ptrdiff_t change);

}  // namespace murla

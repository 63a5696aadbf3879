#pragma once
// What a fetch comes to: its result, its cause, its time and its failure, as the
// fetch's caller and the keeper's observers are told.

#include <chrono>
#include <cstdint>
#include <string>

namespace murla {

enum class FetchResult : std::uint8_t {
    Ok,        // accepted ("200 OK", decoded) and stored
    Rejected,  // the token service answered with another status
    Failed,    // transport, timeout, resource, or an accepted answer that did not decode
};

// Who asked for the fetch: the start, a request that found the token expired, the
// background renewal, a client that reports the token as refused, the operator.
enum class FetchCause : std::uint8_t { Start, Request, Background, Report, Operator };

struct FetchOutcome {
    FetchResult result = FetchResult::Failed;
    FetchCause cause = FetchCause::Request;
    std::chrono::nanoseconds duration{};  // from the request for the fetch to its end
    std::string failure;  // what went wrong, as its error line says, the secret masked; "" for Ok
};

}  // namespace murla

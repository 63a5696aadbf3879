#pragma once
// What serving takes from the process's surroundings, read once at start: where it
// listens, how many io threads it runs, how it stops.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace murla {

// Each member's initializer is its value when its variable is unset, so that a
// designated initializer may name only the ones it sets.
struct ServingSettings {
    std::string port{};           // PORT: "" is 8080
    std::string listenAddress{};  // MURLA_LISTEN_ADDRESS: "" is every interface
    // For a listen address "unix:<path>": MURLA_SOCKET_MODE, and MURLA_SOCKET_GROUP
    // (none keeps the process's group).
    std::uint32_t socketMode = 0660;
    std::optional<std::uint32_t> socketGroup{};
    // MURLA_IO_THREADS (1-256): none is one per CPU the process may use (availableCpus).
    std::optional<int> ioThreads{};
    // MURLA_STOP_TIMEOUT: how long an orderly stop waits for the answers in progress;
    // none is no orderly stop (the signals keep their default action).
    std::optional<std::chrono::seconds> stopTimeout{};
};

}  // namespace murla

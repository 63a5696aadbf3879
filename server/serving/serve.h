#pragma once
// Serving: listeners served with servers on the io threads until listening fails or
// serving is stopped.

#include <cstdint>
#include <span>
#include <string>

#include "server/http/server.h"
#include "server/net/listener.h"
#include "server/serving/serving_settings.h"
#include "server/serving/serving_state.h"

namespace murla {

// A further listener, served with a server (routes, access-log setting) of its own.
struct SideListener {
    const Server* server = nullptr;
    Listener* listener = nullptr;
};

// Accepts and serves on the calling thread and one io thread more for each further one
// `serving`'s settings ask for, until the listener fails or stopServing is called;
// returns the failure's text. The `sides` are served on the same io threads for as long
// as the main listener is; a side that fails stops only its own accepting. The service
// itself serves through serveConfigured; the tests and the fuzzer call this one.
std::string serveListener(const Server& server, Listener& listener, ServingState& serving,
                          std::span<const SideListener> sides = {});

// Makes serveListener return (with "server stopped"); callable from any thread, also
// before it begins.
void stopServing(ServingState& serving);

// What ended serving: stopServing or an orderly stop, or a failure.
enum class EndedBy : std::uint8_t { Failure, Stop };

// How serving ended: the failure's text ("server stopped" after a stop), and whether the
// configured address could not even be read (a settings error, unlike a port that
// cannot be had).
struct ServingEnd {
    std::string failure;
    EndedBy endedBy = EndedBy::Failure;
    bool addressUnreadable = false;
};

// The serving phase: listens on the passed sockets, or at the address ":" + the port
// (":8080" when empty) on the listen host when one is set, with its debug notices; then
// serves there, `sides` too. Returns the failure that ended serving.
ServingEnd serveConfigured(const Server& server, const ServingSettings& settings,
                           std::span<const SideListener> sides = {});

}  // namespace murla

#pragma once
// Serving: listeners served with servers on the io threads until listening fails or
// stop is called.

#include <cstdint>
#include <span>
#include <string>

#include "server/http/server.h"
#include "server/net/listener.h"

namespace murla {

// A further listener, served with a server (routes, access-log setting) of its own.
struct SideListener {
    const Server* server = nullptr;
    Listener* listener = nullptr;
};

// Accepts and serves on the calling thread and one io thread more for each further CPU
// of the process's affinity mask, until the listener fails or `stop` is called; returns
// the failure's text. The `sides` are served on the same io threads for as long as the
// main listener is; a side that fails stops only its own accepting. The service serves
// through `run`; this and `stop` are for the tests and the fuzz targets,
// which bring listeners of their own.
std::string serve(const Server& server, Listener& listener,
                  std::span<const SideListener> sides = {});

// Makes `serve` return (with "server stopped"); callable from any thread, also before
// `serve` begins.
void stop(const Listener& listener);

// What ended serving: stop() or an orderly stop, or a failure.
enum class EndedBy : std::uint8_t { Failure, Stop };

// How serving ended: the failure's text ("server stopped" after a stop), and whether the
// configured address could not even be read (a settings error, unlike a port that
// cannot be had).
struct ServingEnd {
    std::string failure;
    EndedBy endedBy = EndedBy::Failure;
    bool addressUnreadable = false;
};

// The serving phase's run: the address ":" + the server's port (":8080" when empty), on
// its listen host when one is set, with its debug notices, then listen and serve, `sides` too.
// Returns the failure that ended serving.
ServingEnd run(const Server& server, std::span<const SideListener> sides = {});

}  // namespace murla

#pragma once
// The request context handed to handlers: the request's head and the answer being built.

#include <cstdint>
#include <string_view>

#include "server/net/peer_identity.h"

namespace murla {

struct ContextState;  // the HTTP layer's own part: the parsed head and the answer being built

// One request and its answer. The HTTP layer recycles a connection's context from one
// request to the next; the views are valid for the length of the request.
struct Context {
    std::string_view method;
    std::string_view target;  // the request target as sent
    std::string_view path;    // percent-decoded, without the query
    std::string_view query;   // as sent, without the "?"
    std::string_view peer;    // "host:port", IPv6 in brackets, IPv4-mapped as plain IPv4
    // Who the peer is, when its server takes identities (Server::peerIdentity) and the
    // kernel can tell; never what a forwarded header claims.
    PeerIdentity peerIdentity{};

    int status = 200;           // the recorded answer status
    std::int64_t written = -1;  // -1 until the head is committed, then the body bytes

    ContextState* state = nullptr;
};

// The first value of a request header (name without regard to case), or "".
std::string_view header(const Context& context, std::string_view name);

// The request body as read for a route registered with a body limit (addRoute): at
// most that limit and one byte, so a longer body shows as longer than the limit.
// Empty for every other route.
std::string_view requestBody(const Context& context);

// Records the status. Once the head is committed a change only reaches the access log
// (and, in debug mode, a notice).
void setStatus(Context& context, int status);
// Adds an answer header; ignored once the head is committed. CR and LF become blanks.
void addHeader(Context& context, std::string_view name, std::string_view value);
bool hasHeader(const Context& context, std::string_view name);
// Appends body bytes; the first write commits the head with the status recorded then.
// The whole answer goes to the client in one write when the request is finished.
void writeBody(Context& context, std::string_view bytes);

// For the HTTP layer itself, between two requests and for its own answers.
// Clears the request's part for the next request (not keepAlive, which the connection
// sets, nor the access-log line, which the access log empties).
void resetContext(Context& context);
// writeBody for `bytes` that the caller gives up: they become the body when it is still
// empty, without a copy; `bytes` is left empty either way.
void writeBodyTaking(Context& context, std::string& bytes);

}  // namespace murla

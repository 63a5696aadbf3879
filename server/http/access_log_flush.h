#pragma once
// Writing the access log's lines: one write per line as a request's answer is out, or,
// with MURLA_ACCESS_LOG_BUFFERED=1, a loop turn's lines in one write.

namespace murla {

struct ContextState;
struct Server;

// Writes (or, buffered on a loop's thread, holds) the line logAccess left in `state` for
// the request whose answer has just gone out (or never will), then empties it; nothing
// when there is none. The access log owns the line: logAccess fills it, this empties it.
void writePendingLine(const Server& server, ContextState& state);

// Writes the access-log lines this thread holds, in one write, in the order they
// came. A loop calls it before each wait; it does nothing when none are held.
void flushAccessLog();

}  // namespace murla

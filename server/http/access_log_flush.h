#pragma once
// Writing the access log's lines: one write per line as a request's answer is out, or,
// with MURLA_ACCESS_LOG_BUFFERED=1, a loop turn's lines in one write.

#include <string>

namespace murla {

struct Server;

// Writes (or, buffered on a loop's thread, holds) one formatted line, then empties it.
void writeAccessLine(const Server& server, std::string& line);

// Writes the access-log lines this thread holds, in one write, in the order they
// came. A loop calls it before each wait; it does nothing when none are held.
void flushAccessLog();

}  // namespace murla

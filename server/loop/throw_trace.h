#pragma once
// Stack traces: the stack of each C++ throw, taken at the throw point, and its lines.

#include <string>
#include <vector>

namespace murla {

// The stack captured when the exception now being handled was thrown (on this thread).
std::vector<void*> takeThrowTrace();
// Makes `frames` the stack of the exception about to be rethrown on this thread: one
// taken on another thread follows its exception.
void restoreThrowTrace(const std::vector<void*>& frames);
// One line per frame, "file:line (0xaddress)", then its function and source line where
// the source can be read.
void appendTrace(std::string& out, const std::vector<void*>& frames);

}  // namespace murla

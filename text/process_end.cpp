/*
 * Writes the last line, ignores a write error, and exits without cleanup.
 */
#include "text/process_end.h"

#include <cstdlib>

#include "text/text.h"

namespace murla {

void endProcess(int status, std::string_view line) {
    if (!line.empty()) {
        writeAll(2, line);
    }
    std::_Exit(status);
}

}  // namespace murla

/*
 * Writes an optional last line to descriptor 2, then leaves through _Exit.
 */
#include "system/process_end.h"

#include <cstdlib>

#include "system/stream_write.h"

namespace murla {

void endProcess(int status, std::string_view line) {
    if (!line.empty()) {
        writeStream(2, line);
    }
    std::_Exit(status);
}

}  // namespace murla

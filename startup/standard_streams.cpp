// Descriptors 0 to 2 that the process was started without. Left closed, the first
// socket or file would take one, and a log line would be written into it.

#include "startup/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

namespace murla {

void openMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        // open takes the lowest free descriptor: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

}  // namespace murla

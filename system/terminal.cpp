/*
 * Asks the terminal driver for its attributes, which are thrown away: only the call's success
 * counts.
 */
#include "system/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>

namespace murla {

bool isTerminal(int fd) {
    termios attributes{};
    return ::ioctl(fd, TCGETS, &attributes) == 0;
}

}  // namespace murla

// Whether a descriptor is the journal's stream socket. systemd names the stream it
// connected in JOURNAL_STREAM as "device:inode"; a descriptor that was redirected
// since (a shell's 2>file inside the unit) has other numbers and keeps plain bytes.

#include "system/journal_stream.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "text/decimal.h"

namespace murla {

bool isJournalStream(int fd, const char* journalStream) {
    if (journalStream == nullptr) {
        return false;
    }
    const std::string_view text(journalStream);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto device = parseDecimal(text.substr(0, colon));
    const auto inode = parseDecimal(text.substr(colon + 1));
    if (!device || !inode) {
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return false;
    }
    return status.st_dev == *device && status.st_ino == *inode;
}

}  // namespace murla

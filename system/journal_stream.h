#pragma once
// Whether a descriptor is the journal's stream socket.

namespace murla {

// Whether `fd` is the stream that `journalStream` ("device:inode", as systemd puts it
// in JOURNAL_STREAM) names; false when it is null or malformed.
bool isJournalStream(int fd, const char* journalStream);

}  // namespace murla

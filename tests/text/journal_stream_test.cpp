/*
 * Matches a pipe against a "device:inode" string and puts a prefix before the lines of a text,
 * checking both through small tables. The first test takes the expected string from fstat on a
 * pipe it has just opened, so it needs no running journal. The second appends to a string that
 * already has content, which shows that nothing before it is touched.
 */
#include "system/journal_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "text/prefixed_lines.h"

namespace murla {
namespace {

struct PipeEnds {
    int fds[2] = {-1, -1};
    PipeEnds() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~PipeEnds() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

std::string streamOf(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(JournalStream, MatchesOnlyTheNamedDeviceAndInode) {
    PipeEnds journal;
    PipeEnds other;
    const std::string named = streamOf(journal.fds[1]);
    EXPECT_TRUE(isJournalStream(journal.fds[1], named.c_str()));
    EXPECT_FALSE(isJournalStream(other.fds[1], named.c_str()));

    struct stat status {};
    ASSERT_EQ(::fstat(journal.fds[1], &status), 0);
    // Only the inode differs here, so this row catches a match that compares the device alone.
    const std::string sameDevice =
        std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    struct Case {
        const char* name;
        const char* value;
    };
    // These strings need names because the table keeps bare c_str() pointers, which must stay
    // valid until the loop ends.
    const std::string trailing = named + "x";
    const std::string blank = " " + named;
    const Case kMismatches[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"no colon", "1234"},
        {"another inode", sameDevice.c_str()},
        {"trailing garbage", trailing.c_str()},
        {"leading blank", blank.c_str()},
        {"empty inode", "12:"},
        {"negative", "-1:-1"},
    };
    for (const Case& row : kMismatches) {
        EXPECT_FALSE(isJournalStream(journal.fds[1], row.value)) << row.name;
    }
    EXPECT_FALSE(isJournalStream(-1, named.c_str())) << "closed descriptor";
}

TEST(JournalStream, PrefixGoesBeforeEveryLine) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view expected;
    };
    const Case kCases[] = {
        {"one line", "a\n", "<3>a\n"},
        {"empty lines each get one", "\n\nx\n", "<3>\n<3>\n<3>x\n"},
        {"last line without a line feed", "a\nb", "<3>a\n<3>b"},
        {"carriage returns stay inside", "GET / HTTP/1.1\r\n\r\n", "<3>GET / HTTP/1.1\r\n<3>\r\n"},
        {"nothing", "", ""},
    };
    for (const Case& row : kCases) {
        // With empty text the result must stay "kept": no line means no prefix, not a lone "<3>".
        std::string out = "kept";
        appendPrefixedLines(out, row.text, "<3>");
        EXPECT_EQ(out, "kept" + std::string(row.expected)) << row.name;
    }
}

}  // namespace
}  // namespace murla

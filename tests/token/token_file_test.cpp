/*
 * Exercises loading, storing and start-time cleanup of ./token.json against real files in a
 * scratch directory. The fixture moves the process into that directory, because the paths under
 * test are relative, and points fd 2 at a log file so that messages can be checked. A typical test
 * puts something at token.json, calls loadToken, storeToken or removeLeftoverTempFiles, and then
 * compares the held record, the directory's contents and the log. Working directory, fd 2, umask
 * and time zone belong to the whole process, so these tests cannot run side by side in one
 * process.
 */
#include "token/token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "time_zone.h"
#include "token/instant.h"
#include "token/token_json.h"
#include "token/token_keeper.h"
#include "token/token_record.h"
#include "token_printers.h"

namespace murla {
namespace {

namespace fs = std::filesystem;

// Gives nullopt when the file cannot be opened and an empty string when it is empty. Comparing the
// result with a plain string therefore also fails for a missing file.
std::optional<std::string> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Truncates an existing file in place, so its owner and permission bits stay. The stream is a
// temporary, closed at the end of the statement, so the bytes are in the file before the next
// call.
void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Follows links, so for a link this is the target's mode. The mask drops the file type and keeps
// the permission, set-id and sticky bits. When stat fails the test is marked failed and 0 comes
// back, since the struct starts zeroed.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Names in `dir` other than the ones given: temporary files left behind by a write.
std::vector<std::string> strayEntries(const fs::path& dir, const std::set<std::string>& expected) {
    // The iterator reports dot files but not "." and "..", so hidden temporary names are seen. An
    // expected name that is absent is not reported; tests that care check for it separately.
    std::vector<std::string> stray;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!expected.count(entry.path().filename().string())) {
            stray.push_back(entry.path().filename().string());
        }
    }
    return stray;
}

// Runs each test in a fresh working directory with fd 2 captured in a file, and
// with a keeper of its own that holds no token.
class TokenFileTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/murla-token-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        previousDir_ = fs::current_path();
        fs::current_path(dir_);

        // Kept beside the scratch directory, not in it, so that strayEntries(".") never meets the
        // log.
        logPath_ = dir_.string() + ".log";
        // Opened without O_APPEND: after a test truncates fd 2 the file offset stays where it was,
        // and the next line lands behind a run of zero bytes. A substring search still finds it,
        // but an exact comparison of the log would not match.
        const int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(logFd, 0);
        // The real stderr has to be duplicated before dup2 replaces it. After that fd 2 keeps the
        // log open by itself, so logFd can be closed.
        savedStderr_ = ::dup(2);
        ::dup2(logFd, 2);
        ::close(logFd);
    }

    void TearDown() override {
        ::dup2(savedStderr_, 2);
        ::close(savedStderr_);
        // Leave the directory before it is deleted; otherwise the next SetUp would ask for the
        // current path of a directory that is gone.
        fs::current_path(previousDir_);
        std::error_code ignored;
        // A test may have taken write permission from the directory, and without it the entries
        // inside could not be removed. The error_code overloads keep cleanup from throwing.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
        fs::remove(logPath_, ignored);
    }

    // Reads the file anew on each call, so it shows what has been written up to that moment.
    std::string log() const { return readFile(logPath_).value_or(""); }

    // Whether a line at `level` carries exactly `message`.
    bool logged(const std::string& level, const std::string& message) const {
        std::istringstream lines(log());
        for (std::string line; std::getline(lines, line);) {
            // Both parts must be on the same line. The closing quote rejects a longer message that
            // merely begins with the expected one.
            if (line.find("level=" + level + " ") != std::string::npos &&
                line.find("msg=\"" + message + "\"") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Absolute, so it stays valid whatever the working directory is.
    fs::path dir_;
    fs::path previousDir_;
    std::string logPath_;
    int savedStderr_ = -1;
    TokenKeeper keeper_;
};

// The texts hold a non-ASCII letter, HTML characters, a newline and quotes, so a round trip passes
// through the escaping rules. The two times are 1498872600 - 1496280600 = 2592000 seconds apart,
// equal to the lifetime, and the nanoseconds use all nine digits so that lost precision shows.
Token sampleRecord(std::string access = "access-\xC3\xA9<&>") {
    return Token{std::move(access),
                 2592000,
                 "refresh\n\"x\"",
                 {1496280600, 123'456'789},
                 {1498872600, 123'456'789}};
}

TEST_F(TokenFileTest, MissingFileIsAWarningAndHoldsNothing) {
    loadToken(keeper_);
    EXPECT_TRUE(logged("info", "Loading token from local file"));
    EXPECT_TRUE(
        logged("warning",
               "Load json file failed, maybe there open ./token.json: no such file or directory"))
        << log();
    // Null, not an empty record: this is how a file that could not be read differs from one that
    // was read but not decoded, which leaves a record held.
    EXPECT_EQ(heldRecord(keeper_), nullptr);
    EXPECT_TRUE(shouldFetchToken(keeper_));
}

TEST_F(TokenFileTest, DirectoryOpensButFailsToRead) {
    // Opening a directory read-only succeeds and the first read fails, which is why the expected
    // message says "read" where the missing file's says "open".
    fs::create_directory("token.json");
    loadToken(keeper_);
    EXPECT_TRUE(
        logged("warning", "Load json file failed, maybe there read ./token.json: is a directory"))
        << log();
    EXPECT_EQ(heldRecord(keeper_), nullptr);
}

TEST_F(TokenFileTest, UnreadableFileIsPermissionDenied) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads files without read permission";
    }
    writeFile("token.json", encodeToken(sampleRecord()));
    fs::permissions("token.json", fs::perms::none);
    loadToken(keeper_);
    EXPECT_TRUE(logged("warning",
                       "Load json file failed, maybe there open ./token.json: permission denied"))
        << log();
    EXPECT_EQ(heldRecord(keeper_), nullptr);
}

TEST_F(TokenFileTest, UndecodableFilesHoldWhatTheyGaveWithoutWarning) {
    // Each record is what decoding had set when it ended. In the last case the bad BaseTime stops
    // it, so the ExpiresTime after it is not taken and the expiry stays zero; in the cut-short
    // case nothing is set at all.
    const struct {
        const char* content;
        Token record;
    } cases[] = {
        {"", {}},
        {"{}", {}},
        {"[]", {}},
        {"null", {}},
        {R"({"access_token":"at","expires_in":3600)", {}},
        {R"({"access_token":"at","expires_in":"3600"})", Token{"at", 0, "", {}, {}}},
        {R"({"access_token":"at","BaseTime":"bad","ExpiresTime":"9999-01-01T00:00:00Z"})",
         Token{"at", 0, "", {}, {}}},
    };
    for (const auto& c : cases) {
        writeFile("token.json", c.content);
        // Without this a record held from the previous case could pass for the result of this one.
        keeper_.token.store(nullptr);
        loadToken(keeper_);
        const auto held = heldRecord(keeper_);
        ASSERT_NE(held, nullptr) << c.content;
        EXPECT_EQ(*held, c.record) << c.content;
        // Empty access token or zero expiry: both make the start fetch.
        EXPECT_TRUE(shouldFetchToken(keeper_)) << c.content;
    }
    EXPECT_EQ(log().find("level=warning"), std::string::npos) << log();
}

TEST_F(TokenFileTest, WrittenFileReadsBackToTheNanosecond) {
    // The zone changes the text of the times in the file but must not change the instants read
    // back.
    for (const char* zone : {"UTC", "Asia/Shanghai"}) {
        test::ScopedTimeZone scoped(zone);
        const Token record = sampleRecord();
        storeToken(keeper_, record);
        // Has to run while the zone is still set, because encodeToken writes the times with the
        // local offset.
        EXPECT_EQ(readFile("token.json"), encodeToken(record));
        // Emptied so that the record compared below can only have come from the file.
        keeper_.token.store(nullptr);
        loadToken(keeper_);
        ASSERT_NE(heldRecord(keeper_), nullptr);
        EXPECT_EQ(*heldRecord(keeper_), record) << zone;
    }
    EXPECT_TRUE(logged("info", "Write updated token to file"));
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, NewFileGets0600LessTheMask) {
    // The result is 0600 with the mask's bits removed: 022 and 077 touch none of the owner's bits,
    // while 0600 less 0277 leaves 0400.
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0600}, {077, 0600}, {0277, 0400}};
    for (const auto& c : cases) {
        // The file must be absent in each round, since an existing one would keep its earlier
        // mode.
        fs::remove("token.json");
        // Put back right after the write, before any check, because the mask would also apply to
        // files made later in the process.
        const mode_t previous = ::umask(c.mask);
        storeToken(keeper_, sampleRecord());
        ::umask(previous);
        EXPECT_EQ(modeOf("token.json"), c.mode) << std::oct << c.mask;
    }
}

TEST_F(TokenFileTest, ExistingFileKeepsItsPermissionBits) {
    // None of these is 0600, so a replacement that kept the mode of a new file would be noticed.
    // They are set with chmod because the umask does not apply to it.
    for (mode_t mode : {0644, 0640, 0604}) {
        writeFile("token.json", "old");
        ::chmod("token.json", mode);
        storeToken(keeper_, sampleRecord());
        EXPECT_EQ(modeOf("token.json"), mode) << std::oct << mode;
        EXPECT_EQ(readFile("token.json"), encodeToken(sampleRecord()));
    }
}

TEST_F(TokenFileTest, ExistingFileKeepsItsOwner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another owner";
    }
    writeFile("token.json", "old");
    // The two ids differ from each other and from root's, so a swapped or forgotten id shows up.
    ASSERT_EQ(::chown("token.json", 4321, 4322), 0);
    storeToken(keeper_, sampleRecord());
    struct stat status {};
    ASSERT_EQ(::stat("token.json", &status), 0);
    EXPECT_EQ(status.st_uid, 4321u);
    EXPECT_EQ(status.st_gid, 4322u);
}

TEST_F(TokenFileTest, SymbolicLinkTargetIsReplaced) {
    fs::create_directory("keep");
    writeFile("keep/real.json", "old");
    ::chmod("keep/real.json", 0640);
    fs::create_symlink("keep/real.json", "token.json");

    storeToken(keeper_, sampleRecord());

    // A rename onto token.json itself would have replaced the link and left keep/real.json with
    // its old content.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("token.json")));
    EXPECT_EQ(fs::read_symlink("token.json"), "keep/real.json");
    EXPECT_EQ(readFile("keep/real.json"), encodeToken(sampleRecord()));
    EXPECT_EQ(modeOf("keep/real.json"), 0640u);
    EXPECT_EQ(strayEntries(".", {"token.json", "keep"}), std::vector<std::string>{});
    // Both directories are searched, as a temporary file could have been left beside the link or
    // beside its target.
    EXPECT_EQ(strayEntries("keep", {"real.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, LinkToLinkAndDanglingLinkAreFollowed) {
    fs::create_directory("a");
    fs::create_symlink("../b.json", "a/link.json");  // relative to the link's own directory
    // The chain runs from token.json to a/link.json to ../b.json, which counts from a/ and so
    // means b.json in the working directory. That file does not exist yet, and the write has to
    // create it.
    fs::create_symlink("a/link.json", "token.json");

    storeToken(keeper_, sampleRecord());

    EXPECT_EQ(readFile("b.json"), encodeToken(sampleRecord()));
    // A newly created target follows the new-file rule: no access for group or others, whatever
    // the umask.
    EXPECT_EQ(modeOf("b.json") & 077, 0u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("token.json")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("a/link.json")));
}

TEST_F(TokenFileTest, LeftoverTemporaryFileIsIgnored) {
    writeFile(".token.json.Ab12Cd", R"({"access_token":"torn)");
    writeFile("token.json", encodeToken(sampleRecord("whole")));
    loadToken(keeper_);
    ASSERT_NE(heldRecord(keeper_), nullptr);
    EXPECT_EQ(heldRecord(keeper_)->AccessToken, "whole");

    storeToken(keeper_, sampleRecord("next"));
    EXPECT_EQ(readFile("token.json"), encodeToken(sampleRecord("next")));
    // Storing leaves another write's temporary file alone; clearing those away is the work of
    // removeLeftoverTempFiles.
    EXPECT_EQ(readFile(".token.json.Ab12Cd"), R"({"access_token":"torn)");
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
}

// ---- Odd things at ./token.json: written in place, never replaced ----------------------

// Runs `work` in a child process; as root the child becomes nobody first, so that a
// directory's permission bits bind it. The child's exit status, or -1.
int inChildAsOtherUser(const std::function<int()>& work) {
    // The child inherits fd 2, so its log lines reach the captured file. Its changes to the keeper
    // and its failed expectations stay in its own memory, so the parent judges by exit status,
    // files and log. It ends with _exit so that the parent's exit handlers and buffered output are
    // not run a second time.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, because once the user id is dropped the process may no
        // longer change its group. Status 90 marks a failed switch.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(90);
        }
        ::_exit(work());
    }
    int status = 0;
    // A child ended by a signal has no exit status and also gives -1.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Does not follow links: a link is reported as a link, and an absent name as not_found.
fs::file_type typeOf(const fs::path& path) {
    return fs::symlink_status(path).type();
}

TEST_F(TokenFileTest, DirectoryIsNotReplaced) {
    fs::create_directory("token.json");
    storeToken(keeper_, sampleRecord("secret-access"));

    EXPECT_TRUE(logged("error", "Write token file failed: open ./token.json: is a directory"))
        << log();
    // The failure message may name the path but must not carry the token.
    EXPECT_EQ(log().find("secret-access"), std::string::npos);
    EXPECT_TRUE(fs::is_directory("token.json"));
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, FifoIsWrittenInPlace) {
    ASSERT_EQ(::mkfifo("token.json", 0640), 0);
    // A non-blocking open for reading returns at once without a writer. With this end open the
    // store finds a reader, so one thread can play both sides.
    const int reader = ::open("token.json", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    storeToken(keeper_, sampleRecord());

    // Larger than the encoded sample record, so a single read collects what waits in the pipe.
    std::string received(4096, '\0');
    const ssize_t count = ::read(reader, received.data(), received.size());
    ::close(reader);
    // A failed read returns -1, which converted to size_t would ask for an enormous string; it
    // becomes an empty one and fails the comparison instead.
    received.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    EXPECT_EQ(received, encodeToken(sampleRecord()));
    EXPECT_EQ(typeOf("token.json"), fs::file_type::fifo);
    EXPECT_EQ(modeOf("token.json"), 0640u);
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
}

TEST_F(TokenFileTest, FifoWithoutReaderThroughALinkFailsWithoutWaiting) {
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    fs::create_symlink("pipe", "token.json");
    storeToken(keeper_, sampleRecord());  // a blocking open would never return
    // The message names ./pipe, the link's target, and not token.json. The error is what a
    // non-blocking open for writing gives on a FIFO that nobody reads.
    EXPECT_TRUE(logged("error", "Write token file failed: open ./pipe: no such device or address"))
        << log();
    EXPECT_EQ(typeOf("pipe"), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("token.json")));
}

// A link to a character device, as `ln -s /dev/null token.json` makes: the device
// stays a device with its own permission bits. The device here is a scratch node with
// /dev/null's numbers, so the system's own one is never touched.
TEST_F(TokenFileTest, LinkToACharacterDeviceKeepsTheDevice) {
    // The umask trims the mode given here, so chmod sets it again below.
    if (::mknod("null", S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device node here (not root?)";
    }
    ::chmod("null", 0666);
    fs::create_symlink(dir_ / "null", "token.json");
    storeToken(keeper_, sampleRecord());

    // A null device discards what is written, so there is no content to compare; only the node and
    // the link are checked.
    EXPECT_EQ(typeOf("null"), fs::file_type::character);
    EXPECT_EQ(modeOf("null"), 0666u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("token.json")));
    EXPECT_EQ(strayEntries(".", {"token.json", "null"}), std::vector<std::string>{});
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
}

struct LockedDirectoryCase {
    const char* name;
    bool fileExists;
    std::optional<std::string> content;  // what token.json holds after two writes
    bool errorLogged;
};

// The token file is the service's to write, its directory is not: no temporary file
// can be made beside it, so the write falls back to the in-place one, with one warning
// for the process however often it happens.
TEST_F(TokenFileTest, DirectoryWithoutWriteAccessFallsBackToWritingInPlace) {
    // In both cases no temporary file can be made, which gives the warning. Writing in place then
    // works for the file that exists; the missing one would have to be created in the same closed
    // directory, so an error follows and there is no content.
    const LockedDirectoryCase cases[] = {
        {"existing file is written in place", true, encodeToken(sampleRecord("second")), false},
        {"a missing file cannot be created either", false, std::nullopt, true},
    };
    for (const LockedDirectoryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("token.json");
        ::ftruncate(2, 0);
        if (c.fileExists) {
            writeFile("token.json", "old");
            ::chmod("token.json", 0600);
            // As root the file goes to 65534, the user the child turns into, so the child may
            // write it. Otherwise the owner stays the same. The -1 leaves the group alone.
            ASSERT_EQ(::chown("token.json", ::geteuid() == 0 ? 65534 : ::geteuid(), -1), 0);
        }
        ::chmod(".", 0755);
        // Under root the directory belongs to root, so mode 0755 already denies the child. An
        // ordinary user owns the directory and must take away its own write bit. The fork also
        // keeps the once-per-process warning inside the child, so the second case can see it
        // again.
        const int status = inChildAsOtherUser([this] {
            if (::geteuid() != 0) {
                ::chmod(".", 0555);
            }
            storeToken(keeper_, sampleRecord("first"));
            storeToken(keeper_, sampleRecord("second"));
            return 0;
        });
        ::chmod(".", 0755);
        ASSERT_EQ(status, 0);

        EXPECT_EQ(readFile("token.json"), c.content);
        const std::string text = log();
        const std::string warning =
            "level=warning msg=\"Token file written in place, without atomic replacement: "
            "create ./.token.json.XXXXXX: permission denied\"";
        const auto first = text.find(warning);
        EXPECT_NE(first, std::string::npos) << text;
        // When nothing was found above, first + 1 wraps round to 0 and this search simply starts
        // at the beginning.
        EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;
        EXPECT_EQ(text.find("level=error") != std::string::npos, c.errorLogged) << text;
        EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
    }
}

// ---- Odd things read as the token file -------------------------------------------------

// Runs loadToken on a thread of its own; false when it is still running after a long
// wait (it is then released by a writer, so that the test ends).
bool loadsWithoutHanging(TokenKeeper& keeper) {
    // The future from std::async waits for its task when destroyed, so returning while the load is
    // still blocked would hang the test.
    auto done = std::async(std::launch::async, [&keeper] { loadToken(keeper); });
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        return true;
    }
    // Opening the write end lets a load that is blocked opening the FIFO go on, and closing it
    // again gives that load end of file.
    const int writer = ::open("token.json", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ::close(writer);
    return false;
}

struct OddFileCase {
    const char* name;
    // Creates the thing to be read. An ASSERT inside it leaves only the lambda, not the test.
    std::function<void()> make;
    std::string warning;  // after "Load json file failed, maybe there "
};

TEST_F(TokenFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    // The JSON text is 22 characters, so the padding brings the file to exactly 1 << 20 = 1048576
    // bytes, the largest size accepted. The case with one more blank is 1048577 and is refused.
    const std::string padded = "{\"access_token\":\"big\"}" + std::string((1 << 20) - 22, ' ');
    const OddFileCase cases[] = {
        {"FIFO", [] { ASSERT_EQ(::mkfifo("token.json", 0600), 0); },
         "open ./token.json: not a regular file"},
        {"link to a FIFO",
         [] {
             ASSERT_EQ(::mkfifo("pipe", 0600), 0);
             fs::create_symlink("pipe", "token.json");
         },
         "open ./token.json: not a regular file"},
        // Read only: /dev/zero is never written.
        {"link to an endless device", [] { fs::create_symlink("/dev/zero", "token.json"); },
         "open ./token.json: not a regular file"},
        {"file above 1 MiB", [&padded] { writeFile("token.json", padded + " "); },
         "read ./token.json: file too large"},
    };
    for (const OddFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Removing a link removes the link itself, so /dev/zero and the pipe behind it are not
        // affected.
        fs::remove("token.json", ignored);
        fs::remove("pipe", ignored);
        ::ftruncate(2, 0);
        keeper_.token.store(nullptr);
        c.make();
        ASSERT_TRUE(loadsWithoutHanging(keeper_));
        EXPECT_TRUE(logged("warning", "Load json file failed, maybe there " + c.warning)) << log();
        EXPECT_EQ(heldRecord(keeper_), nullptr);
    }

    fs::remove("token.json");
    // The same text without the extra blank must load, which shows that the limit itself is still
    // allowed.
    writeFile("token.json", padded);
    loadToken(keeper_);
    ASSERT_NE(heldRecord(keeper_), nullptr);
    EXPECT_EQ(heldRecord(keeper_)->AccessToken, "big");
}

// ---- Copies left by a write killed before its rename -------------------------------------

TEST_F(TokenFileTest, LeftoverTemporaryFilesAreRemovedAtStart) {
    fs::create_directory("keep");
    writeFile("keep/real.json", "whole");
    fs::create_symlink("keep/real.json", "token.json");
    // A leftover is named after the link's target: a dot, real.json, another dot and six letters
    // or digits.
    writeFile("keep/.real.json.Ab12Cd", "copy");  // beside the file a write replaces
    writeFile("keep/.real.json.zZ9yY8", "copy");
    // The first names break the pattern in one way each. The directory and the link do match it,
    // six characters included, so only their type spares them.
    const std::set<std::string> kept = {
        "real.json",
        ".real.json.Ab12C",       // one letter short
        ".real.json.Ab12Cde",     // one too many
        ".real.json.Ab-2Cd",      // not the name alphabet
        ".real.json.Ab12Cd.bak",  // longer
        ".other.json.Ab12Cd",     // another file's
        ".real.json.Dir123",      // a directory
        ".real.json.Lnk123",      // a link, even to a file of ours
    };
    for (const std::string& name : kept) {
        if (name == ".real.json.Dir123") {
            fs::create_directory("keep/" + name);
        } else if (name == ".real.json.Lnk123") {
            fs::create_symlink("real.json", "keep/" + name);
        } else if (name != "real.json") {
            writeFile("keep/" + name, "keep");
        }
    }
    std::set<std::string> expected = kept;
    if (::geteuid() == 0) {
        // "Other1" has six characters and would match, so only the foreign owner keeps this file.
        writeFile("keep/.real.json.Other1", "someone else's");
        ASSERT_EQ(::chown("keep/.real.json.Other1", 4321, 4321), 0);
        expected.insert(".real.json.Other1");
    }
    writeFile(".token.json.Ab12Cd", "not beside the file that is written");
    removeLeftoverTempFiles(keeper_);

    EXPECT_EQ(strayEntries("keep", expected), std::vector<std::string>{});
    // strayEntries proves that nothing extra is left; this loop proves that nothing was removed by
    // mistake. The link is looked at without being followed.
    for (const std::string& name : expected) {
        EXPECT_TRUE(fs::exists(fs::symlink_status("keep/" + name))) << name;
    }
    EXPECT_TRUE(fs::exists(".token.json.Ab12Cd"));
    EXPECT_EQ(readFile("keep/real.json"), "whole");
    EXPECT_TRUE(logged("info", "Removed 2 temporary token file(s) left by an interrupted write"))
        << log();
}

TEST_F(TokenFileTest, NoLeftoversNoLine) {
    writeFile("token.json", "{}");
    removeLeftoverTempFiles(keeper_);
    // The log must be completely empty, so a cleanup with nothing to do may not report a count of
    // zero.
    EXPECT_EQ(log(), "");
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
}

TEST_F(TokenFileTest, ConcurrentWritesNeverLeaveATornFile) {
    // Writer w in round r pads its token with w * 300 + r letters, from 1 for writer 0 in round 1
    // up to 925 for writer 3 in round 25.
    constexpr int kWriters = 4;
    constexpr int kWritesEach = 25;
    auto recordOf = [](int writer, int round) {
        // Sizes differ so that a mixture of two writes cannot pass for either.
        return sampleRecord("w" + std::to_string(writer) + "-" + std::to_string(round) +
                            std::string(static_cast<std::size_t>(writer * 300 + round), 'x'));
    };
    // Written before the threads start, so that the reader may treat a missing file as a fault.
    storeToken(keeper_, recordOf(0, 0));

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    // Touched by the reader thread alone until it is joined, so it needs no lock.
    std::vector<std::string> faults;
    std::thread reader([&] {
        // The second condition guarantees at least one read even if the writers finish before this
        // thread gets going.
        while (writing.load() || reads.load() == 0) {
            const auto content = readFile(dir_ / "token.json");
            Token record;
            if (!content) {
                faults.push_back("token file missing");
            } else if (const Result<void> decoded = decodeToken(*content, record); !decoded) {
                faults.push_back(decoded.failure().text + ": " + content->substr(0, 80));
            } else if (record.AccessToken.empty() || record.AccessToken[0] != 'w') {
                faults.push_back("unexpected record " + content->substr(0, 80));
            }
            reads.fetch_add(1);
        }
    });
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        // The writer number is captured by value because the loop changes it while the threads
        // run; recordOf outlives them, so a reference is enough.
        writers.emplace_back([this, writer, &recordOf] {
            for (int round = 1; round <= kWritesEach; ++round) {
                storeToken(keeper_, recordOf(writer, round));
            }
        });
    }
    for (std::thread& thread : writers) {
        thread.join();
    }
    // The flag is cleared only after the writers are joined, so the reader watches during the
    // whole run and then ends.
    writing.store(false);
    reader.join();

    EXPECT_EQ(faults, std::vector<std::string>{});
    // Each writer stores its rounds in order, so the last write of all is some writer's round 25.
    // Which writer that is depends on timing.
    std::set<std::string> finals;
    for (int writer = 0; writer < kWriters; ++writer) {
        finals.insert(encodeToken(recordOf(writer, kWritesEach)));
    }
    EXPECT_EQ(finals.count(readFile("token.json").value_or("")), 1u);
    EXPECT_EQ(strayEntries(".", {"token.json"}), std::vector<std::string>{});
    EXPECT_EQ(log().find("level=error"), std::string::npos) << log();
}

struct FetchCase {
    const char* name;
    std::shared_ptr<const HeldToken> held;  // nullptr: none
    bool fetch;
};

std::shared_ptr<const HeldToken> heldWith(std::string access, Instant expiry) {
    return makeHeldToken(Token{std::move(access), 0, "", {}, expiry});
}

// Rounds the carry down so that nanos stays within 0 to 999999999. Taking one nanosecond from
// {100, 0} gives total -1, carry -1 and so {99, 999999999}; plain division would give carry 0 and
// a negative nanos.
Instant shifted(Instant instant, std::int64_t seconds, std::int64_t nanos) {
    std::int64_t total = instant.nanos + nanos;
    std::int64_t carry = total >= 0 ? total / 1'000'000'000 : (total - 999'999'999) / 1'000'000'000;
    return Instant{instant.unixSeconds + seconds + carry,
                   static_cast<std::int32_t>(total - carry * 1'000'000'000)};
}

TEST_F(TokenFileTest, ShouldFetchTokenAtItsBoundaries) {
    const Instant far{253402300799, 0};
    // now() is read while this table is built, so the case one second ahead holds only if the loop
    // reaches it within that second. The expired cases just move further into the past.
    const FetchCase cases[] = {
        {"NoTokenHeld", nullptr, true},
        {"EmptyAccessTokenFarFromExpiry", heldWith("", far), true},
        {"ExpiresOneSecondAhead", heldWith("at", shifted(now(), 1, 0)), false},
        {"ExpiredOneNanosecondAgo", heldWith("at", shifted(now(), 0, -1)), true},
        {"ExpiredLongAgo", heldWith("at", Instant{}), true},
        {"ExpiresFarAhead", heldWith("at", far), false},
    };
    for (const FetchCase& c : cases) {
        keeper_.token.store(c.held);
        EXPECT_EQ(shouldFetchToken(keeper_), c.fetch) << c.name;
    }
    EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace murla

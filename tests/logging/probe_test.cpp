// Runs the probe program with standard error on a pipe, a pseudo-terminal or a
// descriptor that cannot be written, and checks what reaches the other end.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;

// One deadline, set just after the fork, covers both reading the probe's output and waiting for
// its exit. A probe still running past it is killed and reported as a failure.
constexpr auto kHangGuard = std::chrono::seconds(60);

// What the probe finds as descriptor 2. With Pipe and Terminal runProbe collects the text in
// Outcome::err. With Closed, ReadOnly and Given it has no read end, so err stays empty, and for
// Given the caller reads the other end itself.
enum class ErrTarget { Pipe, Terminal, Closed, ReadOnly, Given };

// A run sets one of the two numbers: after a death by signal exitStatus is still -1, which no real
// exit status can be, and after an exit signal is still 0.
struct Outcome {
    std::string out;
    std::string err;
    int exitStatus = -1;  // when it exited
    int signal = 0;       // when a signal ended it
};

// Owns one descriptor, -1 meaning none. Copying is deleted because two owners would close the same
// number twice, and the second close could hit a descriptor opened in between.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Overwrites the two descriptors without closing what they held, so pass empty Fds. ASSERT_EQ
// needs a function that returns void, hence the reference parameters. O_CLOEXEC keeps these
// descriptors out of the probe, which gets just the copies that dup2 makes.
void makePipe(Fd& readEnd, Fd& writeEnd) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd.fd = fds[0];
    writeEnd.fd = fds[1];
}

// Reads `fd` into `into` until end of file (EIO on a terminal whose other side closed).
// Returns false at end.
bool readSome(int fd, std::string& into) {
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted or empty non-blocking read leaves the stream open, so the caller tries again.
    // A read of 0 bytes or another error, EIO among them, ends it. errno means something only
    // after a negative result, hence the order of the tests.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Runs the probe with `steps`; `given` is the descriptor for ErrTarget::Given.
Outcome runProbe(const std::vector<std::string>& steps, ErrTarget target, int given = -1) {
    Outcome outcome;
    Fd outRead, outWrite, errRead, errWrite;
    makePipe(outRead, outWrite);
    if (target == ErrTarget::Pipe) makePipe(errRead, errWrite);
    if (target == ErrTarget::Terminal) {
        // Raw mode passes output bytes through unchanged. With the usual output processing the
        // terminal would turn \n into \r\n, and the texts the tests expect would not match.
        termios raw{};
        cfmakeraw(&raw);
        // The master side is read here, and the slave side becomes the probe's descriptor 2, which
        // makes isatty true there.
        EXPECT_EQ(::openpty(&errRead.fd, &errWrite.fd, nullptr, &raw, nullptr), 0);
        ::fcntl(errRead.fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(errWrite.fd, F_SETFD, FD_CLOEXEC);
    }
    // The duplicate lets errWrite be closed below while the caller's own descriptor stays open.
    // Both share one open file description, so an O_NONBLOCK set by the caller also holds in the
    // probe. The minimum of 3 keeps the copy clear of the standard descriptors.
    if (target == ErrTarget::Given) errWrite.fd = ::fcntl(given, F_DUPFD_CLOEXEC, 3);

    std::vector<std::string> args{LOG_PROBE_PATH};
    args.insert(args.end(), steps.begin(), steps.end());
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // stay unchanged until execve. A later insertion could move the strings.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The whole environment of the probe: no setting from the shell that runs the tests gets
    // through, and local time is UTC.
    char tz[] = "TZ=UTC0";
    char* envp[] = {tz, nullptr};

    const pid_t pid = ::fork();
    // dup2 gives descriptors 1 and 2 without the close-on-exec flag, so they survive execve while
    // the originals close. If execve fails, _exit reports 127 without running the exit handlers
    // inherited from the test process.
    if (pid == 0) {
        ::dup2(outWrite.fd, 1);
        if (target == ErrTarget::Closed) {
            ::close(2);
        } else if (target == ErrTarget::ReadOnly) {
            // Descriptor 2 exists in this case, but a write to it fails because it is open for
            // reading only.
            const int readOnly = ::open("/dev/null", O_RDONLY);
            ::dup2(readOnly, 2);
        } else {
            ::dup2(errWrite.fd, 2);
        }
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    // The parent has to drop its write ends before reading: while it holds one, the read end never
    // comes to end of file and the loop below would run until the deadline.
    outWrite.reset();
    errWrite.reset();

    const auto deadline = Steady::now() + kHangGuard;
    bool outOpen = true;
    bool errOpen = errRead.fd >= 0;
    // Both streams are drained before the probe is waited for. A probe that fills a pipe nobody
    // empties would block in write and never exit.
    while ((outOpen || errOpen) && Steady::now() < deadline) {
        // poll skips an entry with a negative descriptor and sets its revents to 0, so a finished
        // stream is not read again.
        pollfd fds[2] = {{outOpen ? outRead.fd : -1, POLLIN, 0},
                         {errOpen ? errRead.fd : -1, POLLIN, 0}};
        // The one-second limit brings the loop back to its deadline check even when the probe
        // stays silent.
        if (::poll(fds, 2, 1000) <= 0) continue;
        // Tests for any event, not just POLLIN: a closed far end may show as POLLHUP alone, and it
        // takes a read to find the end of the stream.
        if (fds[0].revents != 0) outOpen = readSome(outRead.fd, outcome.out);
        if (fds[1].revents != 0) errOpen = readSome(errRead.fd, outcome.err);
    }
    int status = 0;
    // Closed streams do not prove that the process has ended, so its exit is polled every 10 ms. A
    // blocking wait could outlast the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Steady::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed probe has been reaped by now, so its status yields SIGKILL as the
            // outcome's signal.
            ADD_FAILURE() << "probe hung";
            break;
        }
        ::usleep(10000);
    }
    if (WIFEXITED(status)) outcome.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

// Each line keeps its \n, so a missing one shows in a comparison: "a\nb" gives "a\n" and "b".
// Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end + 1 - start));
        start = end + 1;
    }
    return lines;
}

// The plain line with its time stamp checked for form and then cut out.
std::string withoutStamp(const std::string& line) {
    static const std::regex stamp(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" )");
    std::smatch match;
    // The complaint is returned as text, so that the caller's comparison fails and prints the
    // offending line.
    if (!std::regex_search(line, match, stamp)) return "no time stamp in: " + line;
    return match.suffix();
}

TEST(ProbeOnPipe, EveryLineInThePlainForm) {
    const Outcome run = runProbe(
        {"info:Loading token from local file", "warning:Load json file failed, maybe there x",
         "error:The response: {\"error\":\"x\"}\n", "debug:dropped", "panic:p q",
         "join:n=", "info:", "out:done"},
        ErrTarget::Pipe);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "done\nexit handler ran\n");
    const std::vector<std::string> expected = {
        "level=info msg=\"Loading token from local file\" \n",
        "level=warning msg=\"Load json file failed, maybe there x\" \n",
        "level=error msg=\"The response: {\\\"error\\\":\\\"x\\\"}\\n\" \n",
        "level=panic msg=\"p q\" \n",
        "level=info msg=\"n=42 7\" \n",
        "level=info \n",
    };
    // Eight steps leave six lines: debug is dropped and out goes to standard output. The size is
    // asserted first because the loop indexes expected by the position in lines.
    const std::vector<std::string> lines = splitLines(run.err);
    ASSERT_EQ(lines.size(), expected.size()) << run.err;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(withoutStamp(lines[i]), expected[i]);
}

TEST(ProbeOnTerminal, EveryLineInTheTerminalForm) {
    const Outcome run = runProbe({"info:Loading token from local file",
                                  "warning:Gr\xC3\xBC\xC3\x9F"
                                  "e",
                                  "error:two\nlines", "out:done"},
                                 ErrTarget::Terminal);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "done\nexit handler ran\n");
    // The bracketed number differs from run to run, so four or more digits are replaced by a fixed
    // mark.
    const std::string err = std::regex_replace(run.err, std::regex(R"(\[\d{4,}\])"), "[NNNN]");
    // Messages are padded with blanks to 44 characters, counted as characters and not bytes: 29 +
    // 15 for the first, 5 + 39 for the second, whose 5 characters take 7 bytes, and 9 + 35 for the
    // third, its line break included.
    EXPECT_EQ(err, "\x1b[34mINFO\x1b[0m[NNNN] Loading token from local file" +
                       std::string(15, ' ') + " \n" +
                       "\x1b[33mWARN\x1b[0m[NNNN] Gr\xC3\xBC\xC3\x9F"
                       "e" +
                       std::string(39, ' ') + " \n" + "\x1b[31mERRO\x1b[0m[NNNN] two\nlines" +
                       std::string(35, ' ') + " \n");
}

// MURLA_LOG_FORMAT=json: the JSON layout whatever fd 2 is, a terminal too; the text
// layouts put the credential in the message. The bare last line is an object as well,
// and so is a report of many lines written beside the logger.
TEST(ProbeJson, EveryLineAnObjectOnAPipeAndOnATerminal) {
    const std::regex stamp(R"("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
    const std::vector<std::string> steps = {"json",
                                            "info:Murla is ready to go!",
                                            "about:ocr:Start fetching token",
                                            "error:two\nlines",
                                            "report:recovered: boom\n  at frame 1",
                                            "bare:murla mode unknown: prod"};
    for (const ErrTarget target : {ErrTarget::Pipe, ErrTarget::Terminal}) {
        const Outcome run = runProbe(steps, target);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(std::regex_replace(run.err, stamp, R"("time":"T")"),
                  R"({"time":"T","level":"info","msg":"Murla is ready to go!"})"
                  "\n"
                  R"({"time":"T","level":"info","msg":"Start fetching token","credential":"ocr"})"
                  "\n"
                  R"({"time":"T","level":"error","msg":"two\nlines"})"
                  "\n"
                  R"({"time":"T","level":"error","msg":"recovered: boom\n  at frame 1"})"
                  "\n"
                  R"({"time":"T","level":"error","msg":"murla mode unknown: prod"})"
                  "\n")
            << (target == ErrTarget::Pipe ? "pipe" : "terminal");
    }
    const Outcome text = runProbe({"about:ocr:Start fetching token"}, ErrTarget::Pipe);
    EXPECT_EQ(withoutStamp(text.err),
              "level=info msg=\"Start fetching token (credential ocr)\" \n");
    // Without the json step a report has no level and no time stamp, just a closing line break, so
    // it is compared without withoutStamp.
    const Outcome report = runProbe({"report:recovered: boom\n  at frame 1"}, ErrTarget::Pipe);
    EXPECT_EQ(report.err, "recovered: boom\n  at frame 1\n");
}

TEST(ProbeFatal, LastLineAndStatusOneWithoutExitHandlers) {
    const Outcome run =
        runProbe({"info:Loading token from local file",
                  "fatal:Please set environment variable CLIENT_ID and CLIENT_SECRET",
                  "info:after fatal", "out:after fatal"},
                 ErrTarget::Pipe);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, 1);
    // Empty output shows two things: the out step after fatal was not reached, and the exit
    // handler that prints in the other tests did not run.
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = splitLines(run.err);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    EXPECT_EQ(withoutStamp(lines[1]),
              "level=fatal msg=\"Please set environment variable CLIENT_ID and CLIENT_SECRET\" \n");
}

TEST(ProbeFailedWrite, ProcessGoesOnWhenStandardErrorCannotBeWritten) {
    for (const ErrTarget target : {ErrTarget::Closed, ErrTarget::ReadOnly}) {
        const Outcome run = runProbe({"info:lost line", "error:lost too", "out:went on"}, target);
        EXPECT_EQ(run.signal, 0) << static_cast<int>(target);
        EXPECT_EQ(run.exitStatus, 0) << static_cast<int>(target);
        EXPECT_EQ(run.out, "went on\nexit handler ran\n") << static_cast<int>(target);
    }
}

// A one-page pipe that is nearly full and does not block: a line of at most PIPE_BUF
// bytes is written whole or not at all, so the long line fails while the shorter
// failure message still fits into the page.
TEST(ProbeFailedWrite, FailureMessageFollowsAFailedLine) {
    Fd readEnd, writeEnd;
    makePipe(readEnd, writeEnd);
    const long page = ::sysconf(_SC_PAGESIZE);
    // The call returns the capacity really set, which the kernel may round up. With any other size
    // the count of free bytes below would not hold, so the test is skipped.
    if (::fcntl(writeEnd.fd, F_SETPIPE_SZ, static_cast<int>(page)) != page) {
        GTEST_SKIP() << "pipe cannot be set to one page";
    }
    // With a page of 4096 bytes this is 3896, leaving 200 free: too few for a line with 300
    // letters, enough for the failure message of 76 bytes.
    const std::string filler(static_cast<std::size_t>(page) - 200, 'f');
    ASSERT_EQ(::write(writeEnd.fd, filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    ASSERT_EQ(::fcntl(writeEnd.fd, F_SETFL, O_NONBLOCK), 0);

    const Outcome run =
        runProbe({"info:" + std::string(300, 'L'), "out:went on"}, ErrTarget::Given, writeEnd.fd);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "went on\nexit handler ran\n");

    // The last write end must be closed before the loop, or the read would block once the pipe is
    // empty.
    writeEnd.reset();
    std::string written;
    while (readSome(readEnd.fd, written)) {
    }
    EXPECT_EQ(
        written,
        filler + "Failed to write to log, write /dev/stderr: resource temporarily unavailable\n");
}

TEST(ProbeBrokenPipe, EndsBySigpipeEvenWhenIgnored) {
    for (const bool ignore : {false, true}) {
        Fd readEnd, writeEnd;
        makePipe(readEnd, writeEnd);
        readEnd.reset();
        std::vector<std::string> steps = {"info:nobody reads this", "out:after"};
        // The step goes first, since it has to take effect before the first line is written.
        if (ignore) steps.insert(steps.begin(), "ignore-sigpipe");
        const Outcome run = runProbe(steps, ErrTarget::Given, writeEnd.fd);
        EXPECT_EQ(run.signal, SIGPIPE) << "ignored: " << ignore;
        EXPECT_EQ(run.out, "") << "ignored: " << ignore;
    }
}

// Lines longer than PIPE_BUF reach a pipe in several writes; only the logger's lock
// keeps other threads' lines out of the middle of one.
TEST(ProbeConcurrency, LinesFromManyThreadsStayWhole) {
    // These repeat the numbers in the burst step below, so change them together. 6000 is more than
    // Linux's PIPE_BUF of 4096.
    constexpr int kThreads = 8;
    constexpr int kLines = 40;
    constexpr std::size_t kLength = 6000;
    const Outcome run = runProbe({"burst:8:40:6000"}, ErrTarget::Pipe);
    ASSERT_EQ(run.exitStatus, 0);

    const std::regex line(R"(level=info msg="(\d+)-(\d+) x+" \n)");
    std::set<std::pair<int, int>> seen;
    for (const std::string& each : splitLines(run.err)) {
        const std::string rest = withoutStamp(each);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(rest, match, line)) << rest.substr(0, 120);
        // Quotes (2), blanks and the level pair around a message of kLength bytes.
        EXPECT_EQ(rest.size(), kLength + std::string("level=info msg=\"\" \n").size());
        // The two numbers in front of the letters identify a line. A lost one leaves the set short
        // of 8 * 40 = 320 pairs.
        seen.insert({std::stoi(match[1]), std::stoi(match[2])});
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace

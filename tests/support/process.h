#pragma once
// Runs a program the way an operator would: its own environment, working directory
// and standard streams (pipes, or a pseudo-terminal), killed and reaped when the
// handle goes away.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murla::test {

struct ProcessOptions {
    std::vector<std::string> args;  // after argv[0]
    // The complete environment: nothing is inherited unless given here.
    std::vector<std::pair<std::string, std::string>> env;
    std::string workDir;  // empty: the caller's
    bool stdoutTerminal = false;
    bool stderrTerminal = false;
    std::vector<int> closedDescriptors;  // of 0, 1 and 2: closed in the child
    bool errorsOnOutput = false;  // standard error is standard output's pipe, as the journal's is
};

struct Child {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;  // everything read from standard output so far
    std::string err;  // everything read from standard error so far
    std::optional<int> exitStatus;
    int endSignal = 0;  // the signal that ended it, 0 when it exited

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();  // SIGKILL and reap when still running
};

Child start(const std::string& exe, const ProcessOptions& options);

// Drain what the child has written so far and return all of it.
std::string readOut(Child& child);
std::string readErr(Child& child);

bool waitForOut(Child& child, std::string_view needle, std::chrono::milliseconds limit);
bool waitForErr(Child& child, std::string_view needle, std::chrono::milliseconds limit);

// The exit status when the child exited, 128 + the signal number when a signal ended
// it, nothing when it is still running after `limit`. Output is drained meanwhile.
std::optional<int> waitExit(Child& child, std::chrono::milliseconds limit);

void sendSignal(Child& child, int signal);

const std::string& murlaBinary();
const std::string& murlactlBinary();

// The environment a test's murla gets by default: PATH, TZ when the test has one, and
// a proxy on a closed local port unless `extra` chooses a proxy itself, so that no
// test can ever reach the real provider; `extra` adds to these or replaces them.
std::vector<std::pair<std::string, std::string>> baseEnv(
    std::vector<std::pair<std::string, std::string>> extra = {});

struct TempDir {
    std::string path;
    TempDir() = default;
    TempDir(TempDir&& other) noexcept : path(std::exchange(other.path, {})) {}
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();  // removes the directory and everything in it
};

TempDir makeTempDir();

void writeFile(const std::string& path, std::string_view content);
std::optional<std::string> readFile(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

}  // namespace murla::test

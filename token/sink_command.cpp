// A sink's command as a child process: spawned without a shell, watched through a pidfd
// and its standard error's pipe, and killed with its group when it takes too long.

#include "token/sink_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "system/unique_fd.h"

namespace murla {
namespace {

// A line longer than this is cut: it is for a log line, not a report.
constexpr std::size_t kErrorLineLimit = 240;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// posix_spawn's own attributes and file actions, released on every path.
struct SpawnSetUp {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetUp() {
        ::posix_spawnattr_init(&attributes);
        ::posix_spawn_file_actions_init(&actions);
    }
    SpawnSetUp(const SpawnSetUp&) = delete;
    SpawnSetUp& operator=(const SpawnSetUp&) = delete;
    ~SpawnSetUp() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
};

// The child starts with no signal blocked (the service blocks its stop signals on every
// thread) and every disposition at its default, in a group of its own, with no
// descriptor of the service's but its three streams.
void prepare(SpawnSetUp& setUp, int errorWrite) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&setUp.attributes, &none);
    ::posix_spawnattr_setsigdefault(&setUp.attributes, &all);
    ::posix_spawnattr_setpgroup(&setUp.attributes, 0);
    ::posix_spawnattr_setflags(
        &setUp.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    ::posix_spawn_file_actions_addopen(&setUp.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&setUp.actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&setUp.actions, errorWrite, 2);
    ::posix_spawn_file_actions_addclosefrom_np(&setUp.actions, 3);
}

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& text : strings)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Keeps the first line of what the child writes; the rest is read and dropped, so that
// a chatty child never blocks on a full pipe.
void readErrors(int fd, std::string& line, bool& lineDone, bool& open) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // EAGAIN: more later
        if (n == 0) {
            open = false;
            return;
        }
        for (ssize_t i = 0; i < n && !lineDone; ++i) {
            if (buffer[i] == '\n' || line.size() >= kErrorLineLimit) {
                lineDone = true;
            } else {
                line.push_back(buffer[i]);
            }
        }
    }
}

void killGroup(RunningCommand& running) {
    const std::lock_guard lock(running.mutex);
    if (running.group > 0) ::kill(-running.group, SIGKILL);
}

bool hasEnded(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid != 0;
}

// The child has ended (or was killed): nobody names its group any more, then it is reaped.
int reap(RunningCommand& running, pid_t child) {
    {
        const std::lock_guard lock(running.mutex);
        running.group = 0;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::optional<std::vector<std::string>> splitCommandWords(std::string_view line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < line.size()) {
        if (isBlank(line[at])) {
            ++at;
            continue;
        }
        std::string word;
        while (at < line.size() && !isBlank(line[at])) {
            const char c = line[at++];
            if (c != '\'' && c != '"') {
                word.push_back(c);
                continue;
            }
            const std::size_t close = line.find(c, at);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(line.substr(at, close - at));
            at = close + 1;
        }
        words.push_back(std::move(word));
    }
    if (words.empty()) return std::nullopt;
    return words;
}

std::optional<std::string> findProgram(const std::string& word, std::string_view searchPath) {
    const auto executable = [](const std::string& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (word.empty()) return std::nullopt;
    if (word.find('/') != std::string::npos) {
        return executable(word) ? std::optional(word) : std::nullopt;
    }
    while (!searchPath.empty()) {
        const std::size_t colon = std::min(searchPath.find(':'), searchPath.size());
        std::string directory(searchPath.substr(0, colon));
        searchPath.remove_prefix(std::min(colon + 1, searchPath.size()));
        // An empty entry means the working directory to a shell; a service takes none.
        if (directory.empty() || directory.front() != '/') continue;
        std::string path = directory + "/" + word;
        if (executable(path)) return path;
    }
    return std::nullopt;
}

CommandOutcome runCommand(const std::vector<std::string>& words,
                          const std::vector<std::string>& environment,
                          std::chrono::milliseconds limit, RunningCommand& running) {
    CommandOutcome outcome;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        outcome.startError = errno;
        return outcome;
    }
    UniqueFd errorRead(pipeEnds[0]);
    UniqueFd errorWrite(pipeEnds[1]);
    // Only this end: the child's writes block on a full pipe as anyone's would.
    ::fcntl(errorRead.get(), F_SETFL, ::fcntl(errorRead.get(), F_GETFL) | O_NONBLOCK);
    SpawnSetUp setUp;
    prepare(setUp, errorWrite.get());
    std::vector<char*> argv = pointersTo(words);
    std::vector<char*> envp = pointersTo(environment);
    pid_t child = 0;
    {
        const std::lock_guard lock(running.mutex);
        if (running.stopping) {
            outcome.startError = ECANCELED;
            return outcome;
        }
        const int error = ::posix_spawn(&child, argv.front(), &setUp.actions, &setUp.attributes,
                                        argv.data(), envp.data());
        if (error != 0) {
            outcome.startError = error;
            return outcome;
        }
        running.group = child;
    }
    outcome.started = true;
    errorWrite.reset();
    UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));

    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool lineDone = false;
    bool errorsOpen = true;
    while (!hasEnded(child)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            killGroup(running);
            break;
        }
        pollfd watched[2];
        nfds_t count = 0;
        if (exited) watched[count++] = {exited.get(), POLLIN, 0};
        if (errorsOpen) watched[count++] = {errorRead.get(), POLLIN, 0};
        // Without a pidfd (an old kernel) the child's end is looked for every 100 ms.
        const auto wait = exited ? left : std::min(left, std::chrono::milliseconds(100));
        ::poll(watched, count, static_cast<int>(wait.count()));
        if (errorsOpen) readErrors(errorRead.get(), outcome.firstErrorLine, lineDone, errorsOpen);
    }
    const int status = reap(running, child);
    if (errorsOpen) readErrors(errorRead.get(), outcome.firstErrorLine, lineDone, errorsOpen);
    if (!outcome.timedOut) {
        outcome.exited = WIFEXITED(status);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    }
    return outcome;
}

void stopCommand(RunningCommand& running) {
    const std::lock_guard lock(running.mutex);
    running.stopping = true;
    if (running.group > 0) ::kill(-running.group, SIGKILL);
}

}  // namespace murla

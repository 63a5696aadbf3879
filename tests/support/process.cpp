#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace murla::test {
namespace {

// Reads errno, so call it directly after the failed call, before anything else can change it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct StreamEnds {
    int parentFd = -1;
    int childFd = -1;
};

// A pipe, or a pseudo-terminal whose slave side the child writes to.
StreamEnds makeStream(bool terminal) {
    int fds[2];
    if (terminal) {
        if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) fail("openpty");
    } else if (pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // openpty sets no close-on-exec flag, so the parent's end gets it here; otherwise a started
    // program would inherit it. Only this end becomes non-blocking, and the child writes to an
    // ordinary blocking stream.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return {fds[0], fds[1]};
}

// Reads whatever is available without blocking; false once the stream has ended.
bool drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing more to read for now. This relies on the O_NONBLOCK set in makeStream; on a
        // blocking descriptor the read would hang here.
        if (n < 0 && errno == EAGAIN) return true;
        return false;  // end of file, or EIO from a pty whose slave closed
    }
}

// Both streams are emptied even when the caller wants one, since a child blocked on a full stderr
// would never get to write the awaited stdout.
void drainBoth(Child& child) {
    if (child.outFd >= 0) drain(child.outFd, child.out);
    if (child.errFd >= 0) drain(child.errFd, child.err);
}

// Waits up to `ms` for output on either stream.
void pollOutput(Child& child, int ms) {
    // poll skips entries with a negative descriptor, so a stream that is not open does no harm.
    pollfd fds[2] = {{child.outFd, POLLIN, 0}, {child.errFd, POLLIN, 0}};
    ::poll(fds, 2, ms);
    drainBoth(child);
}

// Collects the exit status if there is one; with WNOHANG it returns false while the child runs,
// with 0 it blocks. A result already stored is returned without another waitpid, which can succeed
// only once per child.
bool reap(Child& child, int options) {
    if (child.exitStatus) return true;
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, options);
    if (r != child.pid) return false;
    // A death by signal is reported the way shells do: SIGKILL, number 9, gives 137. endSignal
    // tells this apart from a program that itself exits with 137.
    child.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    child.endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
}

// `stream` must be the child's own out or err, because draining the child is what makes it grow.
// The whole text since the start is searched, so a needle that came before the call matches at
// once.
bool waitFor(Child& child, const std::string& stream, std::string_view needle,
             std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drainBoth(child);
        if (stream.find(needle) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Output written between the last drain and the exit is still in the pipe, so drain once
        // more before giving the final answer.
        if (reap(child, WNOHANG)) {
            drainBoth(child);
            return stream.find(needle) != std::string::npos;
        }
        pollOutput(child, 20);
    }
}

}  // namespace

// The source is left with -1 for the pid and descriptors, so its destructor neither kills the
// process nor closes the streams.
Child::Child(Child&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      outFd(std::exchange(other.outFd, -1)),
      errFd(std::exchange(other.errFd, -1)),
      out(std::move(other.out)),
      err(std::move(other.err)),
      exitStatus(other.exitStatus),
      endSignal(other.endSignal) {}

Child& Child::operator=(Child&& other) noexcept {
    // Takes over what this object held; when `old` goes out of scope, its destructor kills a
    // process still running and closes its streams.
    Child old(std::move(*this));
    pid = std::exchange(other.pid, -1);
    outFd = std::exchange(other.outFd, -1);
    errFd = std::exchange(other.errFd, -1);
    out = std::move(other.out);
    err = std::move(other.err);
    exitStatus = other.exitStatus;
    endSignal = other.endSignal;
    return *this;
}

// Kills a child that has not been reaped and waits for it, so no test leaves a running process or
// a zombie behind.
Child::~Child() {
    if (pid > 0 && !exitStatus) {
        ::kill(pid, SIGKILL);
        reap(*this, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
}

Child start(const std::string& exe, const ProcessOptions& options) {
    std::vector<std::string> envText;
    for (const auto& [key, value] : options.env)
        envText.push_back(key + "=" + value);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : options.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    StreamEnds out = makeStream(options.stdoutTerminal);
    StreamEnds err = makeStream(options.stderrTerminal);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(devNull, 0);
        ::dup2(out.childFd, 1);
        ::dup2(options.errorsOnOutput ? out.childFd : err.childFd, 2);
        for (const int fd : options.closedDescriptors)
            ::close(fd);
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(126);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out.childFd);
    ::close(err.childFd);
    ::close(devNull);
    Child child;
    child.pid = pid;
    child.outFd = out.parentFd;
    child.errFd = err.parentFd;
    return child;
}

// Returns everything written since the start, not just what is new.
std::string readOut(Child& child) {
    drainBoth(child);
    return child.out;
}

std::string readErr(Child& child) {
    drainBoth(child);
    return child.err;
}

bool waitForOut(Child& child, std::string_view needle, std::chrono::milliseconds limit) {
    return waitFor(child, child.out, needle, limit);
}

bool waitForErr(Child& child, std::string_view needle, std::chrono::milliseconds limit) {
    return waitFor(child, child.err, needle, limit);
}

// Gives nothing when the limit passes, and leaves the child running. Output is read while waiting,
// so a child with much to write can't block on a full pipe and miss its exit.
std::optional<int> waitExit(Child& child, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!reap(child, WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pollOutput(child, 10);
    }
    // The child may have left output behind in the pipes after it ended.
    drainBoth(child);
    return child.exitStatus;
}

void sendSignal(Child& child, int signal) {
    if (child.pid > 0 && !child.exitStatus) ::kill(child.pid, signal);
}

const std::string& murlaBinary() {
    static const std::string path = MURLA_BINARY;
    return path;
}

const std::string& murlactlBinary() {
    static const std::string path = MURLACTL_BINARY;
    return path;
}

// Builds the environment from scratch: of the test's own variables only TZ is passed on. Entries
// in `extra` replace defaults of the same name, and the last of several equal names wins.
std::vector<std::pair<std::string, std::string>> baseEnv(
    std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    if (const char* tz = std::getenv("TZ")) env.emplace_back("TZ", tz);
    const bool choosesProxy = std::any_of(extra.begin(), extra.end(), [](const auto& e) {
        return e.first == "HTTPS_PROXY" || e.first == "https_proxy" || e.first == "HTTP_PROXY" ||
               e.first == "http_proxy";
    });
    // Unless the test picks a proxy, a client that honours HTTPS_PROXY is sent to the loopback
    // address instead of out to the network.
    if (!choosesProxy) env.emplace_back("HTTPS_PROXY", "http://127.0.0.1:9");
    for (auto& [key, value] : extra) {
        auto same =
            std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == key; });
        if (same != env.end()) {
            same->second = std::move(value);
        } else {
            env.emplace_back(std::move(key), std::move(value));
        }
    }
    return env;
}

TempDir::~TempDir() {
    if (path.empty()) return;
    std::error_code ignored;
    // A test may have taken away its own rights to the directory, which would stop the removal.
    // The error_code overloads keep a failure from throwing out of the destructor.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path, ignored);
}

TempDir makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murla-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards `pattern` holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    TempDir dir;
    dir.path = pattern;
    return dir;
}

void writeFile(const std::string& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// An empty file gives an empty string; nothing is returned only when the file can't be opened.
std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

namespace {

// Whether `port` can be bound right now on every address: one dual-stack socket covers
// IPv4 and IPv6 alike, a plain IPv4 one where the host has no IPv6.
bool bindable(int port) {
    const auto number = htons(static_cast<std::uint16_t>(port));
    if (const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); v6 >= 0) {
        // Cleared explicitly because the system default may limit the socket to IPv6, and a port
        // taken on IPv4 would then look free.
        const int dualStack = 0;
        ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = number;
        const bool free = ::bind(v6, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
        ::close(v6);
        return free;
    }
    const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v4 < 0) fail("socket");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = number;
    const bool free = ::bind(v4, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
    ::close(v4);
    return free;
}

}  // namespace

// Drawn at random below the kernel's ephemeral range, which every bind to port 0 and
// every outgoing connection of the tests running beside this one draws from: a port
// taken from there and handed on could be given out again before its user binds it.
int freePort() {
    // Mixing the process id with a random value gives test processes running side by side
    // different sequences of ports.
    static std::mt19937 draw(static_cast<unsigned>(::getpid()) ^
                             static_cast<unsigned>(std::random_device{}()));
    std::uniform_int_distribution<int> ports(20000, 32767);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = ports(draw);
        // The probe socket is closed again, so the port is not reserved; the caller should bind it
        // soon.
        if (bindable(port)) return port;
    }
    fail("no free port");
}

}  // namespace murla::test

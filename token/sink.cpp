// A credential's sink: the writer thread that replaces the file after each change of the
// held token, and the runner thread that runs the command after each write, at most one
// at a time, once more for the writes that came during a run.

#include "token/sink.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "logging/logging.h"
#include "system/unique_fd.h"
#include "system/write_all.h"
#include "text/result.h"
#include "token/file_replacement.h"
#include "token/instant.h"
#include "token/redact.h"
#include "token/sink_command.h"
#include "token/token_json.h"
#include "token/token_keeper.h"

namespace murla {

struct Sink {
    TokenKeeper* keeper = nullptr;
    SinkSettings settings{};
    SinkEvents events{};
    std::chrono::milliseconds retry{};
    std::string label{};     // the credential as the command's environment names it
    logging::About about{};  // of the keeper's log lines

    std::mutex mutex{};
    std::condition_variable wake{};
    std::optional<Token> pending{};  // the newest held record not yet taken by the writer
    bool commandWanted = false;      // a write reached the file since the runner last began
    bool stopping = false;
    std::string writtenToken{};  // the access token of the last write, for the command's line
    RunningCommand running{};

    std::thread writer{};
    std::thread runner{};
};

namespace {

constexpr auto failure = fileFailure;

// A line of the command's own for a log line: control characters shown as '?', and
// neither the token it could have read from the sink nor the client secret.
std::string loggable(const Sink& sink, std::string line, const std::array<std::string, 2>& tokens) {
    std::replace_if(
        line.begin(), line.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    for (const std::string& token : tokens)
        line = redactSecret(line, token);
    return withoutSecret(*sink.keeper, std::move(line));
}

std::string commandName(const Sink& sink) {
    return "Sink command " + sink.settings.command.front() + " for " + sink.settings.path;
}

// `tokens`: what the sink held when the run began and when it ended; the command may
// have read either.
void logCommandOutcome(Sink& sink, const CommandOutcome& outcome,
                       const std::array<std::string, 2>& tokens) {
    const std::string name = commandName(sink);
    const std::string line = loggable(sink, outcome.firstErrorLine, tokens);
    const std::string tail = line.empty() ? "" : ": " + line;
    if (!outcome.started) {
        logging::error(sink.about,
                       name + " could not be started: " + describeError(outcome.startError));
    } else if (outcome.timedOut) {
        logging::error(sink.about, name + " ran longer than " +
                                       std::to_string(sink.settings.commandTimeout.count()) +
                                       " s and was killed with its process group" + tail);
    } else if (!outcome.exited) {
        logging::error(sink.about,
                       name + " was killed by signal " + std::to_string(outcome.status) + tail);
    } else if (outcome.status != 0) {
        logging::error(sink.about,
                       name + " exited with status " + std::to_string(outcome.status) + tail);
    } else {
        logging::info(sink.about, name + " exited with status 0" + tail);
        return;
    }
    if (sink.events.commandFailed) sink.events.commandFailed();
}

std::vector<std::string> commandEnvironment(const Sink& sink) {
    return {"PATH=" + sink.settings.searchPath, "MURLA_CREDENTIAL=" + sink.label,
            "MURLA_SINK=" + sink.settings.path};
}

void runCommands(Sink& sink) {
    std::unique_lock lock(sink.mutex);
    for (;;) {
        sink.wake.wait(lock, [&] { return sink.stopping || sink.commandWanted; });
        if (sink.stopping) return;
        sink.commandWanted = false;
        const std::string before = sink.writtenToken;
        lock.unlock();
        const CommandOutcome outcome = runCommand(sink.settings.command, commandEnvironment(sink),
                                                  sink.settings.commandTimeout, sink.running);
        lock.lock();
        if (sink.stopping) return;
        // Logged outside the lock: a stalled log stream must not hold the hook that a
        // renewal calls.
        const std::string after = sink.writtenToken;
        lock.unlock();
        logCommandOutcome(sink, outcome, {before, after});
        lock.lock();
    }
}

// One write of `content`, outside the lock; false when it failed (logged and counted).
bool writeOnce(Sink& sink, const std::string& content) {
    const Result<void> written = writeSinkFile(sink.settings, content);
    if (written) return true;
    logging::error(sink.about, "Failed to write the sink " + sink.settings.path + ": " +
                                   written.failure().text);
    if (sink.events.writeFailed) sink.events.writeFailed();
    return false;
}

// The file is written for the newest record alone, and only when what it would hold
// differs from what it holds since the last write: a renewal that brings the same token
// writes nothing and runs no command.
void writeSinks(Sink& sink) {
    std::unique_lock lock(sink.mutex);
    std::optional<std::string> written;  // what the file holds since the last write
    std::optional<std::string> failed;   // what the last write failed to put there
    std::string failedToken;
    std::chrono::steady_clock::time_point retryAt{};
    for (;;) {
        const auto due = [&] { return sink.stopping || sink.pending.has_value(); };
        bool woken = true;
        if (failed) {
            woken = sink.wake.wait_until(lock, retryAt, due);
        } else {
            sink.wake.wait(lock, due);
        }
        if (sink.stopping) return;
        std::optional<std::string> content = failed;
        std::string token = failedToken;
        if (woken) {
            // The newest record supersedes whatever an earlier write failed to put there.
            failed.reset();
            const Token record = std::move(*sink.pending);
            sink.pending.reset();
            content = sinkContent(sink.settings.format, record);
            token = record.AccessToken;
        }
        if (!content || content == written) continue;
        lock.unlock();
        const bool ok = writeOnce(sink, *content);
        lock.lock();
        if (ok) {
            written = std::move(content);
            failed.reset();
            sink.writtenToken = token;
            sink.commandWanted = !sink.settings.command.empty();
            sink.wake.notify_all();
        } else {
            failed = std::move(content);
            failedToken = std::move(token);
            retryAt = std::chrono::steady_clock::now() + sink.retry;
        }
    }
}

void hold(Sink& sink, const Token& record) {
    const std::lock_guard lock(sink.mutex);
    sink.pending = record;
    sink.wake.notify_all();
}

}  // namespace

FileGiver thisProcessAsGiver() {
    FileGiver giver{.uid = ::geteuid(), .gid = ::getegid()};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        giver.groups.resize(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, giver.groups.data());
        giver.groups.resize(static_cast<std::size_t>(std::max(got, 0)));
    }
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[2]{};
    giver.mayChown =
        ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1u << CAP_CHOWN)) != 0;
    return giver;
}

std::string ownershipRefusal(const FileGiver& giver, uid_t owner, gid_t group) {
    if (giver.mayChown) return {};
    if (owner != giver.uid) {
        return "the service (user " + std::to_string(giver.uid) +
               ", without CAP_CHOWN) may not give a file to user " + std::to_string(owner);
    }
    if (group != giver.gid &&
        std::find(giver.groups.begin(), giver.groups.end(), group) == giver.groups.end()) {
        return "the service (user " + std::to_string(giver.uid) +
               ", without CAP_CHOWN) may not give a file to group " + std::to_string(group) +
               ", which it is not in";
    }
    return {};
}

std::optional<std::string> sinkContent(SinkFormat format, const Token& record) {
    if (record.AccessToken.empty() || record.ExpiresTime < now()) return std::nullopt;
    return (format == SinkFormat::Json ? encodeTokenView(record) : record.AccessToken) + "\n";
}

Result<void> writeSinkFile(const SinkSettings& settings, std::string_view content) {
    // The owner first: a change of owner may clear mode bits. Only a change is asked
    // for, since a sandbox may refuse chown outright (the unit's filter does).
    const auto giveOwnerAndMode = [&settings](int fd, const std::string& path) -> Result<void> {
        struct stat created {};
        if (::fstat(fd, &created) != 0) return failure("stat", path, errno);
        if ((created.st_uid != settings.owner || created.st_gid != settings.group) &&
            ::fchown(fd, settings.owner, settings.group) != 0) {
            return failure("chown", path, errno);
        }
        if (::fchmod(fd, settings.mode) != 0) return failure("chmod", path, errno);
        return {};
    };
    return replaceFile(settings.path, content, giveOwnerAndMode).written;
}

void SinkDeleter::operator()(Sink* sink) const {
    {
        const std::lock_guard lock(sink->mutex);
        sink->stopping = true;
        sink->wake.notify_all();
    }
    stopCommand(sink->running);
    sink->writer.join();
    if (sink->runner.joinable()) sink->runner.join();
    delete sink;
}

SinkPointer startSink(TokenKeeper& keeper, SinkSettings settings, SinkEvents events,
                      std::chrono::milliseconds retry) {
    SinkPointer sink(new Sink{.keeper = &keeper,
                              .settings = std::move(settings),
                              .events = std::move(events),
                              .retry = retry,
                              .label = keeper.name.empty() ? "default" : keeper.name,
                              .about = aboutOf(keeper)});
    removeReplacementLeftovers(sink->settings.path);
    sink->writer = std::thread([raw = sink.get()] { writeSinks(*raw); });
    if (!sink->settings.command.empty()) {
        sink->runner = std::thread([raw = sink.get()] { runCommands(*raw); });
    }
    addObserver(keeper, {.tokenHeld = [raw = sink.get()](const Token& held) { hold(*raw, held); }});
    return sink;
}

}  // namespace murla

#pragma once
// A sink's command: words run without a shell, in a clean environment, in a process
// group of its own, under a time limit.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murla {

// Splits a command line into words: blanks (spaces and tabs) separate them; '...' and
// "..." keep blanks and the other quote inside a word and may join its parts (a"b c"d is
// one word, ab cd). Nothing else is special: no variables, no escapes, no globs. None
// for an unclosed quote or a line with no word.
std::optional<std::vector<std::string>> splitCommandWords(std::string_view line);

// The program a command's first word names: as it is when it holds a '/', else the
// first executable regular file of that name in the directories of `searchPath` (a
// PATH value). None when it names no executable file.
std::optional<std::string> findProgram(const std::string& word, std::string_view searchPath);

// A command's child, while it runs: the process group that a stop kills.
struct RunningCommand {
    std::mutex mutex;
    pid_t group = 0;        // 0: none runs
    bool stopping = false;  // no command starts once set
};

struct CommandOutcome {
    bool started = false;
    int startError = 0;          // errno of a command that could not be started
    bool timedOut = false;       // killed with its process group at the time limit
    bool exited = false;         // it ended by itself, with `status`
    int status = 0;              // the exit status; the signal's number when it did not exit
    std::string firstErrorLine;  // of its standard error, at most a few hundred bytes
};

// Runs `words` (the first one a program's path) with `environment` ("NAME=value" each)
// alone, standard input and output on /dev/null and standard error read for its first
// line, in a new process group. Past `limit` the group is killed; `running` names the
// group meanwhile, so that a stop may kill it sooner. Blocks until the child has ended.
CommandOutcome runCommand(const std::vector<std::string>& words,
                          const std::vector<std::string>& environment,
                          std::chrono::milliseconds limit, RunningCommand& running);

// Kills the group that `running` names, if any, and lets no command start after.
void stopCommand(RunningCommand& running);

}  // namespace murla

// Sets up the standard logger and then works through its arguments, one step each:
//   info:TEXT warning:TEXT error:TEXT fatal:TEXT debug:TEXT panic:TEXT  log TEXT
//   join:TEXT        info call with three operands: TEXT, 42 and 7
//   out:TEXT         TEXT and a line feed on standard output
//   ignore-sigpipe   SIGPIPE set to be ignored
//   burst:T:N:L      T threads each log N lines of L bytes ("<thread>-<line>" then x's)
// At normal exit an exit handler writes "exit handler ran" on standard output.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "logging/standard_logger.h"

namespace {

using murla::logging::Level;

void writeOut(std::string_view text) {
    std::string line(text);
    line += '\n';
    if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
}

void burst(int threads, int lines, std::size_t length) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([=] {
            for (int i = 0; i < lines; ++i) {
                std::string message = std::to_string(t) + "-" + std::to_string(i) + " ";
                message.resize(length, 'x');
                murla::logging::info(message);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
}

void runStep(std::string_view step) {
    const std::size_t colon = step.find(':');
    const std::string_view verb = step.substr(0, colon);
    const std::string_view text = colon == std::string_view::npos ? "" : step.substr(colon + 1);
    if (verb == "info") {
        murla::logging::info(text);
    } else if (verb == "warning") {
        murla::logging::warning(text);
    } else if (verb == "error") {
        murla::logging::error(text);
    } else if (verb == "fatal") {
        murla::logging::fatal(text);
    } else if (verb == "debug") {
        murla::logging::logAt(Level::Debug, text);
    } else if (verb == "panic") {
        murla::logging::logAt(Level::Panic, text);
    } else if (verb == "join") {
        murla::logging::info(text, 42, 7);
    } else if (verb == "out") {
        writeOut(text);
    } else if (verb == "ignore-sigpipe") {
        signal(SIGPIPE, SIG_IGN);
    } else if (verb == "burst") {
        const std::string spec(text);
        int threads = 0;
        int lines = 0;
        std::size_t length = 0;
        if (std::sscanf(spec.c_str(), "%d:%d:%zu", &threads, &lines, &length) != 3) std::_Exit(4);
        burst(threads, lines, length);
    } else {
        std::_Exit(5);
    }
}

}  // namespace

int main(int argc, char** argv) {
    murla::logging::setUp();
    std::atexit([] { writeOut("exit handler ran"); });
    for (int i = 1; i < argc; ++i)
        runStep(argv[i]);
    return 0;
}

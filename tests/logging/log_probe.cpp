// Sets up the standard logger and then works through its arguments, one step each:
//   info:TEXT warning:TEXT error:TEXT fatal:TEXT debug:TEXT panic:TEXT  log TEXT
//   join:TEXT        info call with three operands: TEXT, 42 and 7
//   out:TEXT         TEXT and a line feed on standard output
//   ignore-sigpipe   SIGPIPE set to be ignored
//   burst:T:N:L      T threads each log N lines of L bytes ("<thread>-<line>" then x's)
//   about:NAME:TEXT  info call about the credential NAME
//   bare:TEXT        the bare last line at error, then exit with 2
//   report:TEXT      TEXT and a line feed beside the logger, as the HTTP layer's reports
// A first argument "json" sets the logger up with the JSON layout.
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

#include "logging/line_writer.h"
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
    } else if (verb == "about") {
        const std::size_t second = text.find(':');
        murla::logging::info(murla::logging::About{text.substr(0, second)},
                             text.substr(second + 1));
    } else if (verb == "bare") {
        murla::logging::endWithBareLine(2, Level::Error, text);
    } else if (verb == "report") {
        if (murla::logging::writeLines({.fd = 2}, Level::Error, std::string(text) + "\n") != 0)
            std::_Exit(6);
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
    const bool json = argc > 1 && std::string_view(argv[1]) == "json";
    murla::logging::setUp({},
                          json ? murla::logging::LogFormat::Json : murla::logging::LogFormat::Text);
    std::atexit([] { writeOut("exit handler ran"); });
    for (int i = json ? 2 : 1; i < argc; ++i)
        runStep(argv[i]);
    return 0;
}

#pragma once
// build/murlactl run to its end, as an operator runs it from a shell.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace murla::test {

struct MurlactlRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline MurlactlRun runMurlactl(std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    ProcessOptions options;
    options.args = std::move(args);
    options.env = baseEnv(std::move(env));
    Child child = start(murlactlBinary(), options);
    const std::optional<int> status = waitExit(child, std::chrono::seconds(90));
    EXPECT_TRUE(status.has_value()) << "murlactl did not end";
    return {status.value_or(-1), readOut(child), readErr(child)};
}

// The log line without its time, which differs from run to run.
inline std::string withoutTime(const std::string& line) {
    if (!line.starts_with("time=\"")) return line;
    const std::size_t end = line.find("\" ", 6);
    return end == std::string::npos ? line : line.substr(end + 2);
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(withoutTime(text.substr(at, end - at)));
        at = end + 1;
    }
    return lines;
}

}  // namespace murla::test

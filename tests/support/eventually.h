#pragma once
// Waiting in tests for what another thread or process does, and reading what it wrote.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace murla::test {

// Polls `done` until it holds, for a minute at most: a guard against hangs, never a
// measure of speed.
template <class Done>
bool eventually(Done&& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The lines of the file at `path`, without their line feeds; none when it cannot be read.
inline std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace murla::test

#pragma once
// The leveled logger: one process-wide standard logger writing whole lines to
// standard error, in the terminal form when fd 2 was a terminal at set-up and in
// the plain key=value form otherwise.

#include <cstdint>
#include <string_view>

namespace murla::logging {

enum class Level : std::uint8_t { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5 };

// Creates the standard logger: takes the base instant and tests fd 2 for a terminal, once.
void setUp();

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
[[noreturn]] void fatal(std::string_view message);

}  // namespace murla::logging

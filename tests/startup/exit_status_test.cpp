// The status a setting that cannot be read ends the process with.

#include <gtest/gtest.h>

#include "startup/process_exit.h"

namespace murla::test {
namespace {

// An empty optional from configuredExitStatus lets value_or fall back to the setting's own status.
// Only 1 to 255 counts: "078" is decimal 78, while "0", "256", a sign, a blank or an overflowing
// number all give way to otherwise.
TEST(ConfiguredExitStatus, TheConfiguredStatusOrTheSettingsOwn) {
    struct Row {
        const char* configured;
        int otherwise;
        int status;
    };
    const Row rows[] = {
        {"78", 1, 78},  {"78", 2, 78}, {"1", 2, 1},   {"255", 1, 255},
        {"078", 1, 78}, {"", 1, 1},    {"", 2, 2},    {"0", 1, 1},
        {"0", 2, 2},    {"256", 1, 1}, {"-78", 1, 1}, {"+78", 2, 2},
        {" 78", 1, 1},  {"78 ", 1, 1}, {"x", 2, 2},   {"99999999999999999999999", 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("\"") + row.configured + "\", otherwise " +
                     std::to_string(row.otherwise));
        EXPECT_EQ(configuredExitStatus(row.configured).value_or(row.otherwise), row.status);
    }
}

}  // namespace
}  // namespace murla::test

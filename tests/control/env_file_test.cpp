// The environment file read as systemd's EnvironmentFile= reads it.

#include "control/env_file.h"

#include <gtest/gtest.h>

namespace murla::control {
namespace {

// Each text is parsed by itself and the whole result compared, so a variable too many fails as
// much as a missing one.
TEST(EnvironmentFile, ReadsAsSystemdDoes) {
    struct Case {
        const char* name;
        const char* text;
        Variables expected;
    };
    // The texts are C++ literals: `\\\n` is a backslash before a line end, which joins two lines,
    // also inside a comment. That is why "# x \\\nA=1\nB=2\n" gives B alone. In double quotes
    // `\\x` keeps its backslash because x needs no escape; unquoted, `\\#` gives a plain "#". The
    // blank between "x" and 'y' in the joined value is dropped, leaving xyz.
    const Case cases[] = {
        {"plain lines, the last without a line end",
         "A=1\nB=two words\nC=3",
         {{"A", "1"}, {"B", "two words"}, {"C", "3"}}},
        {"blanks around key and value dropped",
         "  A =  x y  \n\tB\t=\tz\t\n",
         {{"A", "x y"}, {"B", "z"}}},
        {"comments and blank lines", "# A=1\n; B=2\n\n   # C=3\nD=4\n", {{"D", "4"}}},
        {"a comment's trailing backslash hides the next line", "# x \\\nA=1\nB=2\n", {{"B", "2"}}},
        {"a hash inside a value is kept", "A=a#b\n", {{"A", "a#b"}}},
        {"single quotes keep everything", "A='  x \\n \"y\" $z '\n", {{"A", "  x \\n \"y\" $z "}}},
        {"double quotes: the shell's escapes only",
         "A=\"a\\\"b\\\\c\\$d\\xe\"\n",
         {{"A", "a\"b\\c$d\\xe"}}},
        {"quoted parts join the unquoted", "A=\"x\" 'y'z\n", {{"A", "xyz"}}},
        {"a backslash joins the next line",
         "A=one\\\ntwo\nB=\"x\\\ny\"\n",
         {{"A", "onetwo"}, {"B", "xy"}}},
        {"unquoted, a backslash keeps the next character", "A=a\\ \\#b\\\\\n", {{"A", "a #b\\"}}},
        {"an empty value is set", "A=\nB=''\n", {{"A", ""}, {"B", ""}}},
        {"a quoted value runs over lines", "A=\"one\ntwo\"\n", {{"A", "one\ntwo"}}},
        {"a line without '=' and a bad name are skipped",
         "junk\n1A=x\nA-B=y\nA_1=z\n",
         {{"A_1", "z"}}},
        {"the later assignment wins", "A=1\nA=2\n", {{"A", "2"}}},
        {"carriage returns are blanks", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseEnvironmentFile(c.text), c.expected) << c.name;
    }
}

TEST(EnvironmentFile, AFileThatCannotBeReadIsNamed) {
    const Result<Variables> missing = readEnvironmentFile("/nonexistent/murla.env");
    ASSERT_FALSE(missing);
    // Compared up to the colon only; the system's reason follows.
    EXPECT_EQ(missing.failure().text.rfind(
                  "cannot read the environment file /nonexistent/murla.env: ", 0),
              0u)
        << missing.failure().text;
    // A directory exists but is no regular file, so it has to fail too instead of giving an empty
    // set of variables.
    EXPECT_FALSE(readEnvironmentFile("/"));
}

}  // namespace
}  // namespace murla::control

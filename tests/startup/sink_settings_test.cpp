// The sinks' settings: each credential's own, the mode in octal, the owner and group
// resolved at start, the command split into words and found, and each problem fatal.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "settings_from.h"
#include "startup/settings.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// An empty set of variables must not read as a broken sink: the optional stays empty, the
// service's flag stays off, and no problem is reported.
TEST(SinkSettings, UnsetIsNoSinkAndNoSinkMetrics) {
    const Settings settings = settingsFrom({});
    EXPECT_FALSE(settings.process.sink.has_value());
    EXPECT_FALSE(settings.service.sinks);
    EXPECT_TRUE(settings.problems.empty());
}

TEST(SinkSettings, TypedWithTheirDefaults) {
    // The path alone is enough to make a sink, so every value checked below except the path is a
    // default.
    const Settings settings = settingsFrom({{"MURLA_SINK", "/run/app/token"}});
    ASSERT_TRUE(settings.process.sink.has_value());
    const SinkSettings& sink = *settings.process.sink;
    EXPECT_EQ(sink.path, "/run/app/token");
    EXPECT_EQ(sink.format, SinkFormat::Token);
    EXPECT_EQ(sink.mode, 0640u);
    // The defaults are the effective ids of the process running the test, so the expectation holds
    // for root and for an ordinary user alike.
    EXPECT_EQ(sink.owner, ::geteuid());
    EXPECT_EQ(sink.group, ::getegid());
    EXPECT_TRUE(sink.command.empty());
    EXPECT_TRUE(settings.service.sinks);
    EXPECT_TRUE(settings.problems.empty());
}

// One credential gets every sink setting and the other gets none, which shows that neither the
// sink of one credential nor its absence spreads to the other.
TEST(SinkSettings, EachCredentialHasItsOwn) {
    const Settings settings = settingsFrom(
        {{"MURLA_CREDENTIALS", "ocr,speech"},
         {"MURLA_CREDENTIAL_OCR_SINK", "/run/ocr/token.json"},
         {"MURLA_CREDENTIAL_OCR_SINK_FORMAT", "json"},
         {"MURLA_CREDENTIAL_OCR_SINK_MODE", "600"},
         {"MURLA_CREDENTIAL_OCR_SINK_OWNER", "4242"},
         {"MURLA_CREDENTIAL_OCR_SINK_GROUP", "root"},
         {"MURLA_CREDENTIAL_OCR_SINK_COMMAND", "sh -c 'kill -HUP $(cat /run/app.pid)'"},
         {"MURLA_SINK_COMMAND_TIMEOUT", "5"}});
    // The streamed front() is evaluated only when the expectation fails, that is when there is at
    // least one text, so it never touches an empty vector.
    EXPECT_TRUE(problemTexts(settings).empty()) << problemTexts(settings).front();
    // MURLA_SINK itself is unset, and a named credential's sink must not turn into the process's.
    EXPECT_FALSE(settings.process.sink.has_value());
    // An ASSERT, because the indexing below needs both entries. They stand in the order of
    // MURLA_CREDENTIALS: ocr at 0, speech at 1.
    ASSERT_EQ(settings.credentials.named.size(), 2u);
    ASSERT_TRUE(settings.credentials.named[0].sink.has_value());
    const SinkSettings& ocr = *settings.credentials.named[0].sink;
    EXPECT_EQ(ocr.format, SinkFormat::Json);
    // Read as octal, "600" is 6 * 64 = 384, the same as 0600; read as decimal it would be 01130,
    // quite another set of permissions.
    EXPECT_EQ(ocr.mode, 0600u) << "octal without its leading 0, never decimal";
    EXPECT_EQ(ocr.owner, 4242u);
    // The group was given by name and the owner by number, so the two lines cover both forms; the
    // name root resolves to id 0.
    EXPECT_EQ(ocr.group, 0u);
    // The single quotes join their text into one word and are dropped, while $(...) stays as
    // written, since splitting does not expand it. The first word becomes the full path of the
    // program, so the test expects sh to be found in /usr/bin.
    EXPECT_EQ(ocr.command,
              (std::vector<std::string>{"/usr/bin/sh", "-c", "kill -HUP $(cat /run/app.pid)"}));
    // The time limit has no credential in its name: the shared MURLA_SINK_COMMAND_TIMEOUT reaches
    // the sink of ocr too.
    EXPECT_EQ(ocr.commandTimeout, 5s);
    EXPECT_FALSE(settings.credentials.named[1].sink.has_value());
    // A single credential with a sink is enough to set the service's flag, even though the process
    // has none.
    EXPECT_TRUE(settings.service.sinks);
}

// Every problem of a sink ends the start: a sink half set up would fail at its first
// write, long after the operator looked.
TEST(SinkSettings, ProblemsAreFatalAndNameTheSetting) {
    struct Case {
        const char* name;
        Variables variables;
        std::string problem;
    };
    // Each row spoils one setting and leaves the others valid, so exactly one problem is expected.
    // "0680" fails on a digit, whereas "4640" is good octal but goes past the nine permission
    // bits. The two time limit rows set no sink at all, so that value is checked even when no sink
    // would use it.
    const Case cases[] = {
        {"a relative path",
         {{"MURLA_SINK", "token"}},
         "MURLA_SINK is not the absolute path of a file: \"token\""},
        {"a directory",
         {{"MURLA_SINK", "/run/app/"}},
         "MURLA_SINK is not the absolute path of a file: \"/run/app/\""},
        {"an unknown format",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_FORMAT", "yaml"}},
         "MURLA_SINK_FORMAT is neither token nor json: \"yaml\""},
        {"an 8 is no octal digit",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_MODE", "0680"}},
         "MURLA_SINK_MODE is not an octal file mode such as 0640: \"0680\""},
        {"set-id bits",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_MODE", "4640"}},
         "MURLA_SINK_MODE is not an octal file mode such as 0640: \"4640\""},
        {"an unknown user",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_OWNER", "no-such-user-of-murla"}},
         "MURLA_SINK_OWNER: no such user: \"no-such-user-of-murla\""},
        {"an unknown group",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_GROUP", "no-such-group-of-murla"}},
         "MURLA_SINK_GROUP: no such group: \"no-such-group-of-murla\""},
        {"an unclosed quote",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_COMMAND", "sh -c 'x"}},
         "MURLA_SINK_COMMAND is no command (no word, or an unclosed quote): \"sh -c 'x\""},
        {"only blanks",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_COMMAND", "  "}},
         "MURLA_SINK_COMMAND is no command (no word, or an unclosed quote): \"  \""},
        {"no such program",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_COMMAND", "no-such-program-of-murla x"}},
         "MURLA_SINK_COMMAND: no executable file \"no-such-program-of-murla\" (a name is looked "
         "for in PATH)"},
        {"a path that is not executable",
         {{"MURLA_SINK", "/run/t"}, {"MURLA_SINK_COMMAND", "/etc/passwd"}},
         "MURLA_SINK_COMMAND: no executable file \"/etc/passwd\" (a name is looked for in PATH)"},
        {"a time limit of 0",
         {{"MURLA_SINK_COMMAND_TIMEOUT", "0"}},
         "MURLA_SINK_COMMAND_TIMEOUT is not a whole number of seconds from 1 to 86400: \"0\""},
        {"a time limit with a unit",
         {{"MURLA_SINK_COMMAND_TIMEOUT", "30s"}},
         "MURLA_SINK_COMMAND_TIMEOUT is not a whole number of seconds from 1 to 86400: \"30s\""},
        {"a named credential's",
         {{"MURLA_CREDENTIALS", "ocr"},
          {"MURLA_CREDENTIAL_OCR_SINK", "/run/t"},
          {"MURLA_CREDENTIAL_OCR_SINK_MODE", "rw-r-----"}},
         "MURLA_CREDENTIAL_OCR_SINK_MODE is not an octal file mode such as 0640: \"rw-r-----\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings = settingsFrom(c.variables);
        // Comparing the whole list also catches a second, unexpected problem, and the ASSERT keeps
        // front() below from running on an empty list.
        ASSERT_EQ(problemTexts(settings), std::vector<std::string>{c.problem});
        EXPECT_EQ(settings.problems.front().exitStatus, 1);
    }
}

// The counterpart of the fatal cases: a mode without a path leaves no sink to be half set up, so
// the start may go on. The problem is still listed, but with exit status 0 where the fatal ones
// carry 1.
TEST(SinkSettings, ItsOtherSettingsWithoutThePathAreAWarning) {
    const Settings settings = settingsFrom({{"MURLA_SINK_MODE", "0600"}});
    EXPECT_FALSE(settings.process.sink.has_value());
    ASSERT_EQ(problemTexts(settings),
              std::vector<std::string>{"MURLA_SINK_MODE is set without MURLA_SINK; it is ignored"});
    EXPECT_EQ(settings.problems.front().exitStatus, 0);
}

}  // namespace
}  // namespace murla::test

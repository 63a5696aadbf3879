// The one reading of the settings: each variable's text into its typed value, and what
// cannot be obeyed into one list of problems, warnings and fatal ones with their status.

#include "startup/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings_from.h"

namespace murla::test {
namespace {

using namespace std::chrono_literals;

// Both variables are handed over in every case, with empty text for unset. A value that cannot be
// read leaves its default, no margin and no shared renewal, and adds one warning.
TEST(RenewalSettings, ReadsWholeSecondsAndOneOrZero) {
    struct Case {
        const char* name;
        std::string refreshBefore;
        std::string shared;
        std::chrono::seconds margin;
        bool sharedRenewal;
        std::size_t problems;
    };
    // Problems are counted per variable: "blank around" spoils both values and so gives 2, the
    // other bad rows spoil one. Blanks are not trimmed, so " 30" is refused and not read as 30,
    // and 13 digits are refused although each is a digit.
    const Case cases[] = {
        {"both unset", "", "", 0s, false, 0},
        {"both set", "300", "1", 300s, true, 0},
        {"explicit off", "0", "0", 0s, false, 0},
        {"leading zeros", "0060", "", 60s, false, 0},
        {"negative", "-5", "", 0s, false, 1},
        {"fraction", "1.5", "", 0s, false, 1},
        {"unit", "30s", "", 0s, false, 1},
        {"blank around", " 30", "1 ", 0s, false, 2},
        {"too many digits", "1234567890123", "", 0s, false, 1},
        {"another word", "", "yes", 0s, false, 1},
        {"true is not 1", "", "true", 0s, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings = settingsFrom(
            {{"MURLA_REFRESH_BEFORE", c.refreshBefore}, {"MURLA_SHARED_RENEWAL", c.shared}});
        EXPECT_EQ(settings.renewals.refreshBefore, c.margin);
        EXPECT_EQ(settings.renewals.sharedRenewal, c.sharedRenewal);
        EXPECT_EQ(settings.problems.size(), c.problems);
        // Status 0 marks a warning: the start goes on with the default instead of ending.
        for (const SettingProblem& problem : settings.problems)
            EXPECT_EQ(problem.exitStatus, 0);
    }
}

TEST(RenewalSettings, ProblemsNameTheSettingAndItsValue) {
    // Both messages quote the refused text and then say what happens in its place, in the order
    // the settings are read.
    const std::vector<std::string> problems = problemTexts(
        settingsFrom({{"MURLA_REFRESH_BEFORE", "soon"}, {"MURLA_SHARED_RENEWAL", "maybe"}}));
    EXPECT_EQ(problems, (std::vector<std::string>{
                            "MURLA_REFRESH_BEFORE is not a whole number of seconds: \"soon\"; "
                            "nothing is renewed in the background",
                            "MURLA_SHARED_RENEWAL is neither 1 nor 0: \"maybe\"; every renewal "
                            "fetches on its own"}));
}

// Each name's settings come under its own variable names, '-' as '_', and its
// credential file is client_secret_<name>; the list is read in order.
TEST(CredentialSettings, EachNameReadsItsOwnVariables) {
    // The name is also put in upper case for its variables, so "speech-2" reads
    // MURLA_CREDENTIAL_SPEECH_2_CLIENT_ID. The credential file keeps the name as listed, hyphen
    // and all: client_secret_speech-2.
    const Settings settings = settingsFrom({{"MURLA_CREDENTIALS", "ocr,speech-2"},
                                            {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
                                            {"MURLA_CREDENTIAL_OCR_CLIENT_SECRET", "ocr-secret"},
                                            {"MURLA_CREDENTIAL_SPEECH_2_CLIENT_ID", "speech-id"},
                                            {"MURLA_CREDENTIAL_SPEECH_2_CLIENT_SECRET_FILE", "/f"},
                                            {"CREDENTIALS_DIRECTORY", "/run/creds"}});
    EXPECT_TRUE(settings.problems.empty());
    EXPECT_TRUE(settings.credentials.listed);
    // Asserted because the two entries are taken by index next; a shorter list would be read past
    // its end.
    ASSERT_EQ(settings.credentials.named.size(), 2u);
    const CredentialSettings& ocr = settings.credentials.named[0];
    const CredentialSettings& speech = settings.credentials.named[1];
    EXPECT_EQ(ocr.name, "ocr");
    EXPECT_EQ(ocr.clientId, "ocr-id");
    EXPECT_EQ(ocr.secret.secret, "ocr-secret");
    // The prefix is what stands before CLIENT_SECRET in this credential's variable names, with the
    // closing underscore included.
    EXPECT_EQ(ocr.secret.variablePrefix, "MURLA_CREDENTIAL_OCR_");
    EXPECT_EQ(speech.name, "speech-2");
    EXPECT_EQ(speech.clientId, "speech-id");
    EXPECT_EQ(speech.secret.secretFile, "/f");
    EXPECT_EQ(speech.secret.credential, "client_secret_speech-2");
    // CREDENTIALS_DIRECTORY is one directory for all credentials; only the file name within it
    // tells them apart.
    EXPECT_EQ(speech.secret.credentialsDirectory, "/run/creds");
    // The process's own secret keeps the plain file name, so it cannot collide with a listed
    // credential's file.
    EXPECT_EQ(settings.process.secret.credential, "client_secret");

    // An empty list counts as no list at all, not as a list with one empty name, and is no problem
    // either.
    const Settings unset = settingsFrom({{"MURLA_CREDENTIALS", ""}});
    EXPECT_FALSE(unset.credentials.listed);
    EXPECT_TRUE(unset.problems.empty());
}

// Unlike the renewal settings above, a bad value here is fatal. The typed fields still hold their
// defaults afterwards, off and 60 seconds, so they can be checked next to the problem.
TEST(RenewEndpointSettings, OnOffAndTheInterval) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::string interval;
        bool on;
        std::chrono::seconds minInterval;
        std::size_t problems;  // each fatal
    };
    // 86400 is the last interval accepted and 86401 the first refused; 0 is accepted too and lifts
    // the bound. In the rows with a bad interval the endpoint stays on, so one refused setting
    // does not undo the other.
    const Case cases[] = {
        {"unset", "", "", false, 60s, 0},
        {"on", "1", "", true, 60s, 0},
        {"off", "0", "", false, 60s, 0},
        {"on with an interval", "1", "5", true, 5s, 0},
        {"no bound", "1", "0", true, 0s, 0},
        {"a day", "1", "86400", true, 86400s, 0},
        {"past a day", "1", "86401", true, 60s, 1},
        {"a unit", "1", "5s", true, 60s, 1},
        {"another word", "yes", "", false, 60s, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings = settingsFrom(
            {{"MURLA_RENEW_ENDPOINT", c.endpoint}, {"MURLA_RENEW_MIN_INTERVAL", c.interval}});
        EXPECT_EQ(settings.service.renewEndpoint, c.on);
        EXPECT_EQ(settings.service.renewMinInterval, c.minInterval);
        ASSERT_EQ(settings.problems.size(), c.problems);
        // No MURLA_CONFIG_EXIT_STATUS is given in these cases, so each problem carries the
        // setting's own status of 1.
        for (const SettingProblem& problem : settings.problems)
            EXPECT_EQ(problem.exitStatus, 1);
    }
}

TEST(RunModeSetting, RecognisedValues) {
    // The names are matched in lower case exactly; "Release" and "DEBUG" are refused in the next
    // test. Empty text gives Debug, the same as an unset variable.
    const std::pair<const char*, RunMode> cases[] = {{"", RunMode::Debug},
                                                     {"debug", RunMode::Debug},
                                                     {"release", RunMode::Release},
                                                     {"test", RunMode::Test}};
    for (const auto& [value, mode] : cases) {
        const Settings settings = settingsFrom({{"MURLA_MODE", value}});
        EXPECT_EQ(settings.process.mode, mode) << value;
        EXPECT_TRUE(settings.problems.empty()) << value;
    }
    // The loop hands over empty text; this covers the variable missing from the map.
    EXPECT_EQ(settingsFrom({}).process.mode, RunMode::Debug);
}

TEST(RunModeSetting, UnknownValueExitsWithTwoAndTheOneLine) {
    // With this style the child of a death test runs the test binary anew up to the EXPECT_EXIT,
    // instead of going on from a bare fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"Release", "DEBUG", " test", "prod"}) {
        // The pattern is anchored at both ends, so standard error must hold this one line and
        // nothing else: no time, no level, no second message. The values are pasted into the
        // pattern as they are, which works because none holds a character special to a regular
        // expression.
        EXPECT_EXIT(endOnFatalSetting(settingsFrom({{"MURLA_MODE", value}}).problems),
                    ::testing::ExitedWithCode(2),
                    std::string("^murla mode unknown: ") + value + "\n$")
            << value;
    }
}

// Each fatal problem with the status it ends the start with, in the order read.
TEST(SettingProblems, FatalOnesCarryTheirOwnOrTheConfiguredStatus) {
    struct Row {
        const char* name;
        Variables variables;
        std::vector<SettingProblem> problems;
    };
    // This message quotes the refused text; the header's message below only describes the expected
    // form, because the text may hold a secret.
    const std::string badAdmin = "MURLA_ADMIN_ADDRESS \"0.0.0.0\" is not host:port: no port";
    const std::string badHeader =
        "MURLA_REQUIRE_HEADER is not \"Name: value\" (a header name, a colon and a non-empty "
        "value)";
    // A problem is text, status and bareLine, which is false where left out. The order is that in
    // which the settings are read, not that of the row: the mode comes first although its variable
    // is given second. A configured 78 replaces the usual 1 as well as the mode's 2. A malformed
    // configured status falls back to 1 and adds no problem of its own, which the size check would
    // catch.
    const Row rows[] = {
        {"none", {{"MURLA_ADMIN_ADDRESS", ""}, {"MURLA_REQUIRE_HEADER", ""}}, {}},
        {"a bad admin address", {{"MURLA_ADMIN_ADDRESS", "0.0.0.0"}}, {{badAdmin, 1}}},
        {"configured status",
         {{"MURLA_ADMIN_ADDRESS", "0.0.0.0"}, {"MURLA_CONFIG_EXIT_STATUS", "78"}},
         {{badAdmin, 78}}},
        {"a malformed configured status counts as unset",
         {{"MURLA_ADMIN_ADDRESS", "0.0.0.0"}, {"MURLA_CONFIG_EXIT_STATUS", "0"}},
         {{badAdmin, 1}}},
        {"the header's value is never echoed",
         {{"MURLA_REQUIRE_HEADER", "X-Key secret"}},
         {{badHeader, 1}}},
        {"the mode first, bare, with its own status",
         {{"MURLA_REQUIRE_HEADER", ":"}, {"MURLA_MODE", "prod"}},
         {{"murla mode unknown: prod", 2, true}, {badHeader, 1}}},
        {"the mode with the configured status",
         {{"MURLA_MODE", "prod"}, {"MURLA_CONFIG_EXIT_STATUS", "78"}},
         {{"murla mode unknown: prod", 78, true}}},
        {"warnings after the fatal ones read before them",
         {{"MURLA_BODY_TIMEOUT", "x"}, {"MURLA_ADMIN_ADDRESS", "0.0.0.0"}},
         {{badAdmin, 1},
          {"MURLA_BODY_TIMEOUT=\"x\" is not a whole number of seconds; using 60 seconds", 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Settings settings = settingsFrom(row.variables);
        // Asserted before the loop, which indexes both lists with the same i.
        ASSERT_EQ(settings.problems.size(), row.problems.size());
        for (std::size_t i = 0; i < row.problems.size(); ++i) {
            EXPECT_EQ(settings.problems[i].text, row.problems[i].text);
            EXPECT_EQ(settings.problems[i].exitStatus, row.problems[i].exitStatus);
            // Set only for the unknown mode, whose line is written without anything around it, as
            // the exit test above checks.
            EXPECT_EQ(settings.problems[i].bareLine, row.problems[i].bareLine);
        }
    }
}

// Each setting that can go wrong, alone, in its own words and with its own status.
TEST(SettingProblems, EachSettingSaysWhatIsWrongInItsOwnWords) {
    // name is both the variable to set and the trace label, so a failing row is found by its
    // variable; two rows share MURLA_RENEW_ENDPOINT.
    struct Row {
        const char* name;
        const char* value;
        std::string text;
        int exitStatus;  // 0: a warning
    };
    // The warnings name the value used instead, and the defaults differ: 60 seconds for header,
    // send and body, 75 for keep-alive, 10 for the stop. "1000000001" is a whole number and still
    // refused, so those limits have an upper bound too. In "[::1]8082" the colon before the port
    // is missing, and "0680" holds an 8. The fatal rows name no replacement, as the start ends
    // there.
    const Row rows[] = {
        {"MURLA_MODE", "prod", "murla mode unknown: prod", 2},
        {"MURLA_ADMIN_ADDRESS", "[::1]8082",
         "MURLA_ADMIN_ADDRESS \"[::1]8082\" is not host:port: the host must be localhost, an IPv4 "
         "address or an IPv6 address in brackets",
         1},
        {"MURLA_REQUIRE_HEADER", "X-Key",
         "MURLA_REQUIRE_HEADER is not \"Name: value\" (a header name, a colon and a non-empty "
         "value)",
         1},
        {"MURLA_RENEW_ENDPOINT", "yes", "MURLA_RENEW_ENDPOINT is neither 1 nor 0: \"yes\"", 1},
        {"MURLA_RENEW_MIN_INTERVAL", "86401",
         "MURLA_RENEW_MIN_INTERVAL is not a whole number of seconds from 0 to 86400: \"86401\"", 1},
        {"MURLA_REFRESH_BEFORE", "1h",
         "MURLA_REFRESH_BEFORE is not a whole number of seconds: \"1h\"; nothing is renewed in the "
         "background",
         0},
        {"MURLA_SHARED_RENEWAL", "on",
         "MURLA_SHARED_RENEWAL is neither 1 nor 0: \"on\"; every renewal fetches on its own", 0},
        {"MURLA_HEADER_TIMEOUT", "5s",
         "MURLA_HEADER_TIMEOUT=\"5s\" is not a whole number of seconds; using 60 seconds", 0},
        {"MURLA_KEEPALIVE_TIMEOUT", "-1",
         "MURLA_KEEPALIVE_TIMEOUT=\"-1\" is not a whole number of seconds; using 75 seconds", 0},
        {"MURLA_SEND_TIMEOUT", "1000000001",
         "MURLA_SEND_TIMEOUT=\"1000000001\" is not a whole number of seconds; using 60 seconds", 0},
        {"MURLA_BODY_TIMEOUT", "x",
         "MURLA_BODY_TIMEOUT=\"x\" is not a whole number of seconds; using 60 seconds", 0},
        {"MURLA_STOP_TIMEOUT", "soon",
         "MURLA_STOP_TIMEOUT=\"soon\" is not a whole number of seconds; using 10 seconds", 0},
        {"TRUSTED_PROXIES", "10.0.0.1,proxy",
         "TRUSTED_PROXIES: ignoring \"proxy\", which is neither an address nor a CIDR range", 0},
        {"MURLA_SOCKET_MODE", "0680",
         "MURLA_SOCKET_MODE is not an octal file mode such as 0660: \"0680\"", 1},
        {"MURLA_SOCKET_GROUP", "no-such-group-of-murla",
         "MURLA_SOCKET_GROUP: no such group: \"no-such-group-of-murla\"", 1},
        {"MURLA_IO_THREADS", "0",
         "MURLA_IO_THREADS=\"0\" is not a whole number from 1 to 256; using one io thread per CPU "
         "the process may use",
         0},
        // A value is written as it came, whatever it looks like.
        {"MURLA_RENEW_ENDPOINT", "{name}{why}",
         "MURLA_RENEW_ENDPOINT is neither 1 nor 0: \"{name}{why}\"", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row's variable is the only one set, so a second problem would mean that reading it
        // disturbed another setting.
        const Settings settings = settingsFrom({{row.name, row.value}});
        ASSERT_EQ(settings.problems.size(), 1u);
        EXPECT_EQ(settings.problems[0].text, row.text);
        EXPECT_EQ(settings.problems[0].exitStatus, row.exitStatus);
    }
}

TEST(SettingProblems, TheFirstFatalOneEndsTheStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two settings are wrong and both are fatal. The admin address is read before the required
    // header, so its message is the one to appear, with the configured 78 in place of 1.
    const Settings settings = settingsFrom({{"MURLA_ADMIN_ADDRESS", "0.0.0.0"},
                                            {"MURLA_REQUIRE_HEADER", ":"},
                                            {"MURLA_CONFIG_EXIT_STATUS", "78"}});
    // Not anchored, unlike the pattern for the mode: this problem is no bare line, so other text
    // may stand around the message, and ".*" leaves room for however the quotes are written.
    EXPECT_EXIT(endOnFatalSetting(settings.problems), ::testing::ExitedWithCode(78),
                "MURLA_ADMIN_ADDRESS .*0.0.0.0.* is not host:port: no port");
    // Warnings alone end nothing.
    endOnFatalSetting(settingsFrom({{"MURLA_SEND_TIMEOUT", "-1"}}).problems);
}

// The formats of the two logs, and who may force a renewal on the admin port: a value
// that names neither form is fatal, since a pipeline would lose the lines without a word.
TEST(LogFormatSettings, TextJsonOrAFatalProblem) {
    // log and access are the expected formats of the two logs, which are set independently;
    // problems lists the texts in the order they are read.
    struct Row {
        const char* name;
        Variables variables;
        logging::LogFormat log;
        logging::LogFormat access;
        bool renewFromAny;
        std::vector<std::string> problems;
    };
    using logging::LogFormat;
    // A refused value leaves Text, or false for the renewals, next to its problem. In the last row
    // the renewals' problem comes before the access log's although the variables are given the
    // other way round, since the order follows the reading.
    const Row rows[] = {
        {"unset", {}, LogFormat::Text, LogFormat::Text, false, {}},
        {"empty and text",
         {{"MURLA_LOG_FORMAT", ""}, {"MURLA_ACCESS_LOG_FORMAT", "text"}},
         LogFormat::Text,
         LogFormat::Text,
         false,
         {}},
        {"each json on its own",
         {{"MURLA_ACCESS_LOG_FORMAT", "json"}},
         LogFormat::Text,
         LogFormat::Json,
         false,
         {}},
        {"both json, renewals from any peer",
         {{"MURLA_LOG_FORMAT", "json"},
          {"MURLA_ACCESS_LOG_FORMAT", "json"},
          {"MURLA_ADMIN_RENEW_FROM_ANY", "1"}},
         LogFormat::Json,
         LogFormat::Json,
         true,
         {}},
        {"case counts",
         {{"MURLA_LOG_FORMAT", "JSON"}},
         LogFormat::Text,
         LogFormat::Text,
         false,
         {"MURLA_LOG_FORMAT is neither text nor json: \"JSON\""}},
        {"another format, and renewals neither 1 nor 0",
         {{"MURLA_ACCESS_LOG_FORMAT", "logfmt"}, {"MURLA_ADMIN_RENEW_FROM_ANY", "yes"}},
         LogFormat::Text,
         LogFormat::Text,
         false,
         {"MURLA_ADMIN_RENEW_FROM_ANY is neither 1 nor 0: \"yes\"",
          "MURLA_ACCESS_LOG_FORMAT is neither text nor json: \"logfmt\""}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because the rows are const and every one of them needs the status added.
        Variables variables = row.variables;
        // Added to all rows, also those without problems, so that the check at the end can expect
        // 78 for whatever problem turns up, not the settings' own status.
        variables["MURLA_CONFIG_EXIT_STATUS"] = "78";
        const Settings settings = settingsFrom(variables);
        // The three settings end up in three different groups: the process's log format, the HTTP
        // layer's access log format and the service's rule for renewals.
        EXPECT_EQ(settings.process.logFormat, row.log);
        EXPECT_EQ(settings.http.accessLogFormat, row.access);
        EXPECT_EQ(settings.service.adminRenewFromAny, row.renewFromAny);
        EXPECT_EQ(problemTexts(settings), row.problems);
        for (const SettingProblem& problem : settings.problems)
            EXPECT_EQ(problem.exitStatus, 78) << problem.text;
    }
}

TEST(ServiceSettings, TypedWhenWellFormed) {
    // The brackets only separate the IPv6 host from the port and are dropped: "[::1]:9090" becomes
    // the host "::1" and the port 9090. The header value loses the blanks on both sides, so
    // "X-Key:  s3cret " gives "s3cret".
    const Settings settings = settingsFrom(
        {{"MURLA_ADMIN_ADDRESS", "[::1]:9090"}, {"MURLA_REQUIRE_HEADER", "X-Key:  s3cret "}});
    // Both optionals are asserted before they are dereferenced; reading an empty one is undefined.
    ASSERT_TRUE(settings.service.adminAddress.has_value());
    EXPECT_EQ(settings.service.adminAddress->host, "::1");
    EXPECT_EQ(settings.service.adminAddress->port, 9090);
    ASSERT_TRUE(settings.service.requiredHeader.has_value());
    EXPECT_EQ(settings.service.requiredHeader->name, "X-Key");
    EXPECT_EQ(settings.service.requiredHeader->value, "s3cret");
    EXPECT_TRUE(settings.problems.empty());
}

// The proxy is chosen once, for the token service's host, as every fetch then uses it.
TEST(FetchSettings, TheProxyIsChosenOnceForTheTokenHost) {
    struct Row {
        const char* name;
        Variables variables;
        std::string proxy;
    };
    const Row rows[] = {
        {"none", {}, ""},
        {"https proxy without a scheme", {{"HTTPS_PROXY", "proxy:3128"}}, "http://proxy:3128"},
        {"upper case before lower",
         {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}},
         "http://a:1"},
        {"lower case when upper is empty",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}},
         "http://b:2"},
        {"http proxy as the fallback", {{"http_proxy", "http://c:3"}}, "http://c:3"},
        {"exempt by NO_PROXY", {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "baidubce.com"}}, ""},
        {"another host's exemption",
         {{"HTTPS_PROXY", "http://a:1"}, {"no_proxy", "example.com"}},
         "http://a:1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(settingsFrom(row.variables).fetch.proxy, row.proxy);
    }
    // Both paths come back exactly as given.
    const Settings roots = settingsFrom({{"SSL_CERT_FILE", "/a.pem"}, {"SSL_CERT_DIR", "/certs"}});
    EXPECT_EQ(roots.fetch.certFile, "/a.pem");
    EXPECT_EQ(roots.fetch.certDir, "/certs");
}

TEST(HttpSettings, TypedValuesAndTheirDefaults) {
    const HttpSettings unset = httpSettingsFrom({});
    EXPECT_EQ(unset.headerTimeout, 60s);
    EXPECT_EQ(unset.keepAliveTimeout, 75s);
    // Unset is an empty optional and not zero, which keeps it apart from MURLA_STOP_TIMEOUT=0
    // further down.
    EXPECT_FALSE(settingsFrom({}).serving.stopTimeout.has_value());
    // Without the variable two default entries are trusted, whereas a variable set to nothing
    // clears the list, as checked below.
    EXPECT_EQ(unset.trustedProxies.size(), 2u);
    EXPECT_FALSE(unset.accessLogBuffered);

    // PORT and JOURNAL_STREAM are kept as text here, so "0" and "8:9" are expected back unchanged.
    const Settings set = settingsFrom({{"MURLA_STOP_TIMEOUT", "0"},
                                       {"TRUSTED_PROXIES", ""},
                                       {"MURLA_ACCESS_LOG_BUFFERED", "1"},
                                       {"JOURNAL_STREAM", "8:9"},
                                       {"PORT", "0"},
                                       {"MURLA_LISTEN_ADDRESS", "127.0.0.1"}});
    // A limit of zero seconds was asked for, so the optional has to hold a value; comparing with a
    // bare 0s in mind would hide the difference from unset.
    EXPECT_EQ(set.serving.stopTimeout, std::optional(0s));
    EXPECT_TRUE(set.http.trustedProxies.empty());  // set but empty: no one
    EXPECT_TRUE(set.http.accessLogBuffered);
    EXPECT_EQ(set.process.journalStream, "8:9");
    EXPECT_EQ(set.serving.port, "0");
    EXPECT_EQ(set.serving.listenAddress, "127.0.0.1");

    // A malformed stop limit still asks for an orderly stop, within the packaged limit.
    const Settings malformed =
        settingsFrom({{"MURLA_STOP_TIMEOUT", "soon"}, {"MURLA_ACCESS_LOG_BUFFERED", "yes"}});
    EXPECT_EQ(malformed.serving.stopTimeout, std::optional(10s));
    // Anything but a recognised value leaves buffering off without a word: "yes" adds no problem,
    // and the list below holds the stop limit's alone.
    EXPECT_FALSE(malformed.http.accessLogBuffered);
    EXPECT_EQ(problemTexts(malformed),
              std::vector<std::string>{
                  "MURLA_STOP_TIMEOUT=\"soon\" is not a whole number of seconds; using 10 "
                  "seconds"});
}

// A mode or group that cannot be used leaves the default in place, 0660 and no group, and adds one
// fatal problem.
TEST(SocketSettings, ModeInOctalAndGroupByNameOrNumber) {
    struct Case {
        const char* name;
        std::string mode;
        std::string group;
        // Written as octal literals in the table, to be compared with what the digits in mode
        // stand for.
        std::uint32_t socketMode;
        std::optional<std::uint32_t> socketGroup;
        std::size_t fatal;
    };
    // The digits are octal with or without a leading zero, so "640" gives 0640; a prefix such as
    // "0o" is refused. "root" is looked up by name and must be group 0 on the machine that runs
    // the test, while "4242" is itself the number expected. The last row needs a system on which
    // that group does not exist.
    const Case cases[] = {
        {"both unset", "", "", 0660, std::nullopt, 0},
        {"owner only, group by number", "0600", "4242", 0600, 4242, 0},
        {"three digits, group root by name", "640", "root", 0640, 0, 0},
        {"an 8 is no octal digit", "0680", "", 0660, std::nullopt, 1},
        {"set-id bits mean nothing on a socket", "4660", "", 0660, std::nullopt, 1},
        {"a prefix", "0o660", "", 0660, std::nullopt, 1},
        {"an unknown group", "", "no-such-group-of-murla", 0660, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings settings =
            settingsFrom({{"MURLA_SOCKET_MODE", c.mode}, {"MURLA_SOCKET_GROUP", c.group}});
        EXPECT_EQ(settings.serving.socketMode, c.socketMode);
        EXPECT_EQ(settings.serving.socketGroup, c.socketGroup);
        // Only problems with a status other than 0 are counted, so a warning would not fail a case
        // here.
        std::size_t fatal = 0;
        for (const SettingProblem& problem : settings.problems)
            fatal += problem.exitStatus != 0;
        EXPECT_EQ(fatal, c.fatal);
    }
}

TEST(AccessSettings, RulesResolvedAtStartPerCredential) {
    // Names and numbers may be mixed in one list, and the blank after a comma is dropped: "root,
    // 4242" becomes the ids 0 and 4242, in the order given. Of the two credentials only ocr has a
    // rule of its own.
    const Settings settings = settingsFrom({{"MURLA_ALLOWED_USERS", "root, 4242"},
                                            {"MURLA_ALLOWED_GROUPS", "root"},
                                            {"MURLA_CREDENTIALS", "ocr,speech"},
                                            {"MURLA_CREDENTIAL_OCR_CLIENT_ID", "ocr-id"},
                                            {"MURLA_CREDENTIAL_OCR_ALLOWED_GROUPS", "4343"},
                                            {"MURLA_CREDENTIAL_SPEECH_CLIENT_ID", "speech-id"},
                                            {"MURLA_AUDIT_LOG", "-"}});
    EXPECT_TRUE(problemTexts(settings).empty());
    // Asserted first, since the rules are read through the optional in the lines that follow.
    ASSERT_TRUE(settings.service.accessRules.has_value());
    EXPECT_EQ(settings.service.accessRules->users, (std::vector<std::uint32_t>{0, 4242}));
    EXPECT_EQ(settings.service.accessRules->groups, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(settings.service.auditLog, "-");
    ASSERT_EQ(settings.credentials.named.size(), 2u);
    // One list is enough to give a credential its own rules. Only groups were set for ocr, so its
    // users stay empty and are not filled from the global "root, 4242".
    ASSERT_TRUE(settings.credentials.named[0].accessRules.has_value());
    EXPECT_TRUE(settings.credentials.named[0].accessRules->users.empty());
    EXPECT_EQ(settings.credentials.named[0].accessRules->groups,
              (std::vector<std::uint32_t>{4343}));
    EXPECT_FALSE(settings.credentials.named[1].accessRules.has_value())
        << "none of its own: the global rules apply";

    // The message names the credential's own variable, so the bad entry can be found among several
    // credentials. The row depends on no such user existing on the system.
    const Settings unknown =
        settingsFrom({{"MURLA_CREDENTIALS", "ocr"},
                      {"MURLA_CREDENTIAL_OCR_ALLOWED_USERS", "no-such-user-of-murla"}});
    EXPECT_EQ(problemTexts(unknown),
              (std::vector<std::string>{
                  "MURLA_CREDENTIAL_OCR_ALLOWED_USERS: no such user: \"no-such-user-of-murla\""}));
}

// MURLA_IO_THREADS: 1 to 256 is the count; anything else leaves it to the CPUs, with a
// warning.
TEST(ServingSettings, IoThreadsFromOneTo256) {
    // An empty optional stands for leaving the count to the CPUs, whether the text was empty or
    // refused; the two differ only in the warning.
    struct Row {
        const char* text;
        std::optional<int> threads;
    };
    // 1 and 256 are the ends of the range, 0 and 257 the first values outside it. The last row
    // does not fit an integer and has to be refused, not cut down to a number that happens to lie
    // in range.
    const Row rows[] = {{"", std::nullopt},
                        {"1", 1},
                        {"8", 8},
                        {"256", 256},
                        {"0", std::nullopt},
                        {"257", std::nullopt},
                        {"-1", std::nullopt},
                        {"4 ", std::nullopt},
                        {"four", std::nullopt},
                        {"99999999999999999999", std::nullopt}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Settings settings = settingsFrom({{"MURLA_IO_THREADS", row.text}});
        EXPECT_EQ(settings.serving.ioThreads, row.threads);
        // Empty text has no count and no warning. "0" is not empty and has no count either, so it
        // warns; "8" has a count and does not.
        const bool warned = *row.text != '\0' && !row.threads;
        EXPECT_EQ(problemTexts(settings),
                  warned ? std::vector<std::string>{"MURLA_IO_THREADS=\"" + std::string(row.text) +
                                                    "\" is not a whole number from 1 to 256; "
                                                    "using one io thread per CPU the process may "
                                                    "use"}
                         : std::vector<std::string>{});
    }
    // The rows always set the variable, if only to nothing; this is the case where it is missing.
    EXPECT_FALSE(settingsFrom({}).serving.ioThreads.has_value());
}

}  // namespace
}  // namespace murla::test

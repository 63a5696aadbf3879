// murlactl: the operator's command beside the service. It reads the settings with the
// service's own reader, from the unit's environment file or its own environment.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/check.h"
#include "control/env_file.h"
#include "control/exit_status.h"
#include "control/service_commands.h"
#include "logging/standard_logger.h"
#include "service/build_info.h"
#include "startup/settings.h"

namespace {

using namespace murla;

// Splits the command line into an optional -f file, a command and at most one operand, and turns
// away what it can before any settings are read. The settings then come from an environment file
// or from the process's own environment, through the same reader. The command runs on them, and
// what it returns is the exit status.
constexpr const char* kDefaultEnvironmentFile = "/etc/murla/murla.env";
// Where the packaged unit's LoadCredential= lines take the secrets from.
constexpr const char* kCredentialStore = "/etc/credstore";

constexpr std::string_view kUsageText =
    "usage: murlactl check [ENVFILE]     the start's checks, without starting\n"
    "       murlactl status [ENVFILE]    each credential's readiness and expiry\n"
    "       murlactl [-f ENVFILE] token [NAME]   the token answer, as a client gets it\n"
    "       murlactl [-f ENVFILE] renew [NAME]   renew the token now (admin listener)\n"
    "       murlactl version\n"
    "ENVFILE is in the syntax of systemd's EnvironmentFile= (default /etc/murla/murla.env);\n"
    "- reads murlactl's own environment.\n";

int usage(const std::string& complaint) {
    // A string_view need not end in a null character, so its length goes along; the precision in
    // %.*s must be an int.
    std::fprintf(stderr, "murlactl: %s\n%.*s", complaint.c_str(),
                 static_cast<int>(kUsageText.size()), kUsageText.data());
    return control::kUsage;
}

// The settings from `source`, or nothing after saying why the file cannot be read.
std::optional<Settings> settingsFrom(const std::string& source) {
    if (source == "-") {
        Settings settings = readSettings();
        // Logging is set up after the reading here, as it needs the journal stream from these
        // settings. With a file it is set up first and without one.
        logging::setUp(settings.process.journalStream);
        return settings;
    }
    logging::setUp();
    Result<control::Variables> read = control::readEnvironmentFile(source);
    if (!read) {
        std::fprintf(stderr, "murlactl: %s\n", read.failure().text.c_str());
        return std::nullopt;
    }
    // emplace leaves an entry that is already there, so a CREDENTIALS_DIRECTORY set in the file
    // wins over the default store.
    control::Variables& variables = read.value();
    // As the packaged unit gives the service its credentials.
    variables.emplace("CREDENTIALS_DIRECTORY", kCredentialStore);
    // Only the file's variables are looked up, and a name it lacks gives a null pointer. The
    // pointers lead into the map, which lives until this function returns.
    return readSettings([&variables](const char* name) -> const char* {
        const auto found = variables.find(name);
        return found != variables.end() ? found->second.c_str() : nullptr;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string source = kDefaultEnvironmentFile;
    // -f counts only in first place and with a value after it: "-f x token a" leaves "token a" and
    // the source x. A lone "-f" ends as an unknown command.
    if (args.size() >= 2 && args[0] == "-f") {
        source = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage("no command given");
    const std::string command = args[0];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fwrite(kUsageText.data(), 1, kUsageText.size(), stdout);
        return control::kDone;
    }
    if (args.size() > 2) return usage("too many arguments for " + command);
    const std::string operand = args.size() == 2 ? args[1] : "";
    if (command == "version") {
        if (!operand.empty()) return usage("version takes no argument");
        const metrics::BuildInfo build = buildInfo();
        std::printf("murlactl %s (revision %s)\n", build.version.c_str(), build.revision.c_str());
        return control::kDone;
    }
    const bool takesFile = command == "check" || command == "status";
    // For these two commands the operand is the file and wins over -f; for token and renew it is a
    // credential name.
    if (takesFile && !operand.empty()) source = operand;
    // Checked before the settings are read, so that a mistyped command is not reported as an
    // unreadable file.
    if (!takesFile && command != "token" && command != "renew") {
        return usage("unknown command " + command);
    }
    const std::optional<Settings> settings = settingsFrom(source);
    if (!settings) return control::kNotConfigured;
    if (command == "check") return control::checkStart(*settings);
    if (command == "status") return control::showStatus(*settings);
    if (command == "token") return control::showToken(*settings, operand);
    // Only renew can be left here, as other names were handled or turned away above.
    return control::renewToken(*settings, operand);
}

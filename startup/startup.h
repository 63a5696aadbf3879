#pragma once
// What the start sequence does with its surroundings: the client secret from the
// environment, a file or a systemd credential, the exit status of a configuration
// error, and the termination signals of a process that is PID 1.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/result.h"

namespace murla {

// Opens /dev/null on each of standard input, output and error that is closed; first
// in the process, before anything else takes a descriptor.
void openMissingStandardStreams();

// The three places a secret may come from, as the environment names them. A named
// credential's come under names of its own (`variablePrefix`, `credential`), which its
// failures name.
struct SecretSources {
    std::string secret{};                // CLIENT_SECRET
    std::string secretFile{};            // CLIENT_SECRET_FILE
    std::string credentialsDirectory{};  // CREDENTIALS_DIRECTORY
    std::string variablePrefix{};        // before CLIENT_SECRET(_FILE): "MURLA_CREDENTIAL_OCR_"
    std::string credential{"client_secret"};  // the service manager's credential
};

// Whether any of the three sources is given (the credential when its file exists).
bool anySecretSource(const SecretSources& sources);

// The client secret from exactly one of: CLIENT_SECRET; the file CLIENT_SECRET_FILE
// names; the credential "client_secret" in $CREDENTIALS_DIRECTORY when that file
// exists. From a file, one trailing line feed is dropped. Empty when no source gives
// one; two sources at once, an unreadable file and an empty one fail with the reason
// to add to the fatal line.
Result<std::string> readClientSecret(const SecretSources& sources);

// What is missing when no source gives a secret, each source named, the credential's
// file with the reason it is not there.
std::string missingSecret(const SecretSources& sources);

// MURLA_CONFIG_EXIT_STATUS's value `configured` when it is a decimal from 1 to 255: the
// status with which a setting that cannot be read ends the process, so that a service
// manager can tell a settings error from a port that cannot be had. Nothing when it is
// unset or anything else, which leaves each setting its own status.
std::optional<int> configuredExitStatus(std::string_view configured);

// As PID 1 (a container's init) the kernel drops signals that have no handler, so
// SIGTERM and SIGINT get one that ends the process as their default action would
// report it: exit status 128 + the signal. Anywhere else nothing is installed.
void endOnTerminationAsInit();

// With an orderly stop (MURLA_STOP_TIMEOUT set), SIGTERM and SIGINT are blocked on this thread and
// every thread started after it (so it runs before any other starts) and taken by a thread of their
// own: while serving, the first stops serving in order and a second cuts that stop short; before
// serving, one ends the process as its default action would. Unset, nothing changes.
void takeTerminationSignals(bool orderlyStop);
// After an orderly stop: status 0 when every connection was answered, otherwise a
// warning naming how many were cut and status 1.
[[noreturn]] void endAfterStop(std::size_t cut);

}  // namespace murla

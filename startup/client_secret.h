#pragma once
// The client secret from the environment, a file or a systemd credential.

#include <string>

#include "text/result.h"

namespace murla {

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

}  // namespace murla

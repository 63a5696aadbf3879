#pragma once
// The checks the start runs before it listens or fetches, past the settings' own
// problems: each credential's id and secret, the audit trail's file and the listen
// address. The service ends on the first that fails; murlactl check runs the same ones
// and makes no file, fetches nothing and binds nothing.

#include <memory>
#include <optional>

#include "service/credentials.h"
#include "startup/settings.h"

namespace murla {

// The keepers, one for each credential: the default one unless MURLA_CREDENTIALS is set
// and none of its settings is, then the named ones. Ids and fetch settings only: the
// secrets are taken after each token file is loaded.
Credentials makeCredentials(const Settings& settings);

// A named credential's own settings; none for the default credential.
const CredentialSettings* namedSettingsOf(const TokenKeeper& keeper, const Settings& settings);

// The keeper's client secret from its sources, put into it; when its id or secret is
// missing or a source cannot be used, the problem that ends the start (its line names
// the credential's variables).
std::optional<SettingProblem> takeClientSecret(TokenKeeper& keeper, const Settings& settings);

// MURLA_AUDIT_LOG as the start would open it, without making the file: the problem
// that ends the start when it could not.
std::optional<SettingProblem> auditTrailProblem(const Settings& settings);

// The listen address (PORT, MURLA_LISTEN_ADDRESS) as the start would listen on it,
// without binding: the line the service would end with, or for a Unix socket whose
// folder is not there now (a unit's RuntimeDirectory= makes it at each start) a
// warning.
std::optional<SettingProblem> listenAddressProblem(const Settings& settings);

}  // namespace murla

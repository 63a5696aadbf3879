#pragma once
// murlactl status, token and renew: questions to the running service, at the places
// its settings name. Each returns its exit status (control/exit_status.h).

#include <string>

#include "startup/settings.h"

namespace murla::control {

// Each credential's readiness, its token's expiry and, when it is not ready, the last
// renewal's failure, from the admin listener.
int showStatus(const Settings& settings);

// The credential's token answer (`name` empty or "default": the default credential),
// as the service port gives it to any client, with the header guard's header.
int showToken(const Settings& settings, const std::string& name);

// The admin listener's forced renewal of the credential's token.
int renewToken(const Settings& settings, const std::string& name);

}  // namespace murla::control

// The token endpoint's guard: a request forged by some other program on the host (a
// server-side request forgery) cannot add a header of its choosing, so the token goes
// only to clients, or the proxy in front of them, that send the agreed one.

#include "service/header_guard.h"

#include <string>

#include "service/settings.h"

namespace murla {
bool carriesRequiredHeader(const Context& context, const RequiredHeader& required) {
    return header(context, required.name) == required.value;
}

std::string requiredHeaderDenial(const RequiredHeader& required) {
    return "This request needs the header " + required.name + " with its agreed value";
}

}  // namespace murla

#pragma once
// The answer's head as it goes on the wire.

#include <string>
#include <string_view>

#include "server/http/context.h"

namespace murla {

// Builds the status line and headers for the committed answer into `head`.
void buildAnswerHead(std::string& head, const Context& context, bool closing,
                     std::string_view date);
bool statusAllowsBody(int status);
// The Date header's value for now, cached per thread and second.
std::string_view httpDate();

}  // namespace murla

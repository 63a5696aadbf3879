#pragma once
// The answer's head as it goes on the wire.

#include <ctime>
#include <string>
#include <string_view>

#include "server/http/context.h"

namespace murla {

// Builds the status line and headers for the committed answer into `head`, its Date
// for the second `date`. An answer with the same head as this thread's last one in the
// same second (the usual one, again and again) copies that head instead.
void buildAnswerHead(std::string& head, const Context& context, bool closing, std::time_t date);
bool statusAllowsBody(int status);
// The Date header's value for the second `seconds`, or for now; cached per thread and
// second.
std::string_view httpDate(std::time_t seconds);
std::string_view httpDate();

}  // namespace murla

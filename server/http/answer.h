#pragma once
// The answer's head as it goes on the wire, and the HTTP layer's own answers: the refusal of
// a request that cannot be read, and the interim 100.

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

// The whole answer to a request that cannot be read, which closes the connection: 413
// for a body over its limit, 431 for a head over its limit, 501 for a transfer coding
// the HTTP layer cannot decode, 400 for anything else.
std::string refusal(int status);
// The interim answer a client that expects it waits for before it sends the body.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace murla

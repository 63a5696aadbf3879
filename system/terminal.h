#pragma once
// Whether a descriptor is a terminal, which the log layouts and the access log write to in
// colour.

namespace murla {

// The terminal driver answers TCGETS on `fd`.
bool isTerminal(int fd);

}  // namespace murla

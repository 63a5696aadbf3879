#pragma once
// The three standard streams, each open before anything else takes a descriptor.

namespace murla {

// Opens /dev/null on each of standard input, output and error that is closed; first
// in the process, before anything else takes a descriptor.
void openMissingStandardStreams();

}  // namespace murla

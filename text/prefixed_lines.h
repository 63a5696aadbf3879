#pragma once
// A prefix before each line of a text, as the journal reads a priority per line.

#include <string>
#include <string_view>

namespace murla {

// Appends `text` with `prefix` before each of its lines (a last line without a line
// feed included). The journal reads a priority such as "<3>" per line.
void appendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix);

}  // namespace murla

#pragma once
// Which code points the log layouts write as they are inside a quoted value.

namespace murla::logging {

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t value);

}  // namespace murla::logging

#pragma once
// Which code points the log layouts write as they are inside a quoted value.

#include <cstddef>

namespace murla::logging {

struct CodeRange {
    char32_t first;
    char32_t last;  // inclusive
};

// Sorted, disjoint, not adjacent; generated from the Unicode character database.
extern const CodeRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrintable(char32_t value);

}  // namespace murla::logging

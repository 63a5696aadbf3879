#pragma once
// The code point ranges that the log layouts write as they are inside a quoted value.

#include <cstddef>

namespace murla::logging {

struct CodeRange {
    char32_t first;
    char32_t last;  // inclusive
};

// Sorted, disjoint, not adjacent; generated from the Unicode character database.
extern const CodeRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

}  // namespace murla::logging

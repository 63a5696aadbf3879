#include "logging/printable.h"

#include <algorithm>

#include "logging/printable_table.h"

namespace murla::logging {

bool isPrintable(char32_t value) {
    if (value < 0x80) return value >= 0x20 && value < 0x7F;
    const CodeRange* end = kPrintableRanges + kPrintableRangeCount;
    // The first range that ends at or after `value` is the only one that can hold it.
    const CodeRange* range = std::lower_bound(
        kPrintableRanges, end, value, [](const CodeRange& r, char32_t v) { return r.last < v; });
    return range != end && range->first <= value;
}

}  // namespace murla::logging

#include "text/prefixed_lines.h"

namespace murla {

void appendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        out.append(prefix);
        out.append(text.substr(0, take));
        text.remove_prefix(take);
    }
}

}  // namespace murla

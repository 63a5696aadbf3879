// Any bytes given to the form encoder come out as the escaped alphabet alone and
// decode back to themselves; the joined form keeps field boundaries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "token/form.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int upperHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes the escaping, aborting on anything that the encoder must never produce.
std::string decodeStrict(std::string_view escaped) {
    std::string out;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            check(i + 2 < escaped.size());
            const int high = upperHexValue(escaped[i + 1]);
            const int low = upperHexValue(escaped[i + 2]);
            check(high >= 0 && low >= 0);
            const char decoded = static_cast<char>(high * 16 + low);
            // Unreserved bytes and the blank have shorter forms; escaping them is wrong.
            check(!isUnreserved(decoded) && decoded != ' ');
            out += decoded;
            i += 2;
        } else {
            check(isUnreserved(c));
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string escaped = murla::formEscape(input);
    check(decodeStrict(escaped) == input);

    // The input split at its first two NUL bytes: key, value and a second key.
    std::vector<std::string_view> parts;
    std::string_view rest = input;
    for (int i = 0; i < 2; ++i) {
        const auto cut = rest.find('\0');
        if (cut == std::string_view::npos) break;
        parts.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
    }
    parts.push_back(rest);
    while (parts.size() < 4)
        parts.emplace_back("client_credentials");

    const std::vector<murla::FormField> fields{{parts[0], parts[1]}, {parts[2], parts[3]}};
    const std::string form = murla::encodeForm(fields);
    const std::string expected = murla::formEscape(parts[0]) + "=" + murla::formEscape(parts[1]) +
                                 "&" + murla::formEscape(parts[2]) + "=" +
                                 murla::formEscape(parts[3]);
    check(form == expected);
    return 0;
}

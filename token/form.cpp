#include "token/form.h"

#include "text/ascii.h"

namespace murla {
namespace {

bool standsUnescaped(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

}  // namespace

std::string formEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, 0xC3 would read as -61; here it is 195.
        const auto byte = static_cast<unsigned char>(c);
        if (standsUnescaped(byte)) {
            out += c;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out.append(percentEscape(byte).data(), 3);
        }
    }
    return out;
}

std::string encodeForm(std::span<const FormField> fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // Empty only before the first field, since even a pair of empty strings adds =.
        if (!out.empty()) out += '&';
        out += formEscape(key);
        out += '=';
        out += formEscape(value);
    }
    return out;
}

}  // namespace murla

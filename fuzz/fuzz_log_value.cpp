// Any message must give exactly one physical plain-form line whose msg value reads
// back to the message byte for byte, and a value that only the value rule produced.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/line_format.h"
#include "plain_log.h"
#include "text/utf8.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

bool isBareCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

bool standsBare(std::string_view text) {
    for (const char c : text) {
        if (!isBareCharacter(c)) return false;
    }
    return true;
}

// A quoted value is valid UTF-8 and holds no control character, so no terminal or log
// reader can be fooled by it.
void checkQuotedBytes(std::string_view value) {
    std::size_t pos = 0;
    while (pos < value.size()) {
        const murla::CodePoint cp = murla::decodeUtf8(value, pos);
        check(cp.value != murla::kInvalidCodePoint);
        check(cp.value >= 0x20 && cp.value != 0x7F);
        check(!(cp.value >= 0x80 && cp.value < 0xA0));
        check(cp.value != 0x2028 && cp.value != 0x2029);
        pos += cp.length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);

    std::string value;
    murla::logging::appendValue(value, message);
    if (standsBare(message)) {
        check(value == message);
    } else {
        check(value.size() >= 2 && value.front() == '"' && value.back() == '"');
        checkQuotedBytes(value);
        // Every quote inside is escaped, so the value ends at its last byte only.
        check(murla::test::plain_log_detail::unquote(std::string_view(value).substr(1)) == message);
    }

    const murla::logging::Record record{murla::logging::Clock::time_point{},
                                        murla::logging::Level::Error, message};
    const std::string line = murla::logging::plainLine(record);
    check(line.find('\n') == line.size() - 1);
    check(line.find('\r') == std::string::npos);
    check(line.ends_with(" \n"));
    const auto lines = murla::test::parsePlainLog(line);
    check(lines.size() == 1);
    check(lines[0].level == "error");
    check(lines[0].message == message);
    return 0;
}

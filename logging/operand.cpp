/*
 * Appends each operand straight to the caller's string, so a joined message grows in one buffer;
 * the header's template casts other integer types to the two long long overloads.
 */
#include "logging/operand.h"

#include <charconv>
#include <string>

#include "text/decimal.h"

namespace murla::logging::detail {

void appendOperand(std::string& out, std::string_view text) {
    out += text;
}

void appendOperand(std::string& out, const char* text) {
    if (text != nullptr) out += text;
}

void appendOperand(std::string& out, char character) {
    out += character;
}

void appendOperand(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void appendOperand(std::string& out, long long value) {
    appendDecimal(out, value);
}

void appendOperand(std::string& out, unsigned long long value) {
    appendDecimal(out, value);
}

// The shortest form that reads back as the same double.
void appendOperand(std::string& out, double value) {
    // The longest output, such as -2.2250738585072014e-308, has 24 characters, so 32 suffice and
    // the error code needs no test.
    char digits[32];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

}  // namespace murla::logging::detail

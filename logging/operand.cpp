#include <charconv>
#include <string>

#include "logging/logging.h"

namespace murla::logging::detail {

namespace {

template <class Number>
void appendNumber(std::string& out, Number value) {
    char digits[32];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

}  // namespace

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
    appendNumber(out, value);
}

void appendOperand(std::string& out, unsigned long long value) {
    appendNumber(out, value);
}

void appendOperand(std::string& out, double value) {
    appendNumber(out, value);
}

}  // namespace murla::logging::detail

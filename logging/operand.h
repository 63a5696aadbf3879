#pragma once
// One operand of a log call in its written form: texts as they are, numbers in their
// shortest decimal form, anything else as its stream output.

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace murla::logging::detail {

void appendOperand(std::string& out, std::string_view text);
void appendOperand(std::string& out, const char* text);  // null stands for the empty text
void appendOperand(std::string& out, char character);
void appendOperand(std::string& out, bool value);
void appendOperand(std::string& out, long long value);
void appendOperand(std::string& out, unsigned long long value);
void appendOperand(std::string& out, double value);

template <class T>
void appendOperand(std::string& out, const T& operand) {
    if constexpr (std::convertible_to<const T&, std::string_view>) {
        appendOperand(out, std::string_view(operand));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        appendOperand(out, static_cast<long long>(operand));
    } else if constexpr (std::is_integral_v<T>) {
        appendOperand(out, static_cast<unsigned long long>(operand));
    } else if constexpr (std::is_floating_point_v<T>) {
        appendOperand(out, static_cast<double>(operand));
    } else {
        std::ostringstream stream;
        stream << operand;
        out += stream.str();
    }
}

}  // namespace murla::logging::detail

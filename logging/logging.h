#pragma once
// The leveled logger's calls: the process-wide standard logger (standard_logger.h)
// writes whole lines to standard error, in the terminal form when fd 2 was a terminal
// at set-up and in the plain key=value form otherwise.
//
// Every call takes operands of any type. info, warning and fatal join them plainly
// (a blank only between two neighbours of which neither is a text); error puts a
// blank between every two. One text operand is the message unchanged.

#include <concepts>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "logging/operand.h"

namespace murla::logging {

enum class Level : std::uint8_t {
    Panic = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5
};

// Calls less severe than this are dropped before their message is composed.
inline constexpr Level kMinimumLevel = Level::Info;

constexpr bool isEnabled(Level level) {
    return level <= kMinimumLevel;
}

// MURLA_LOG_FORMAT: the text layouts (terminal or plain, by the terminal test), or one
// JSON object a line whatever fd 2 is.
enum class LogFormat : std::uint8_t { Text, Json };

// The credential a line is about: the text layouts end its message with
// " (credential NAME)", the JSON layout gives it a field of its own. An empty name, the
// default credential's, adds nothing.
struct About {
    std::string_view credential;
};

void info(std::string_view message);
void warning(std::string_view message);
void error(std::string_view message);
void info(About about, std::string_view message);
void warning(About about, std::string_view message);
void error(About about, std::string_view message);
[[noreturn]] void fatal(std::string_view message);
// The fatal line, then exit with `status` in place of 1.
[[noreturn]] void fatalExit(int status, std::string_view message);

namespace detail {

// Texts and single characters; every other operand is written in its default form.
template <class T>
concept TextOperand = std::convertible_to<const T&, std::string_view> || std::same_as<T, char>;

// One operand that the one-text calls take as it is.
template <class... Operands>
concept SingleText = sizeof...(Operands) == 1 &&
                     (std::convertible_to<const Operands&, std::string_view> && ...);

// The calls about a credential take their own overloads, never the joining ones.
template <class... Operands>
concept JoinedOperands = !SingleText<Operands...> && (!std::same_as<Operands, About> && ...);

template <class... Operands>
std::string joinPlain(const Operands&... operands) {
    std::string out;
    [[maybe_unused]] bool previousIsText = true;  // no blank before the first operand
    (
        [&] {
            constexpr bool isText = TextOperand<Operands>;
            if (!isText && !previousIsText) out += ' ';
            appendOperand(out, operands);
            previousIsText = isText;
        }(),
        ...);
    return out;
}

template <class... Operands>
std::string joinSpaced(const Operands&... operands) {
    std::string out;
    [[maybe_unused]] bool first = true;
    ((out += first ? "" : " ", appendOperand(out, operands), first = false), ...);
    return out;
}

}  // namespace detail

template <class... Operands>
requires detail::JoinedOperands<Operands...>
void info(const Operands&... operands) {
    if constexpr (isEnabled(Level::Info)) info(std::string_view(detail::joinPlain(operands...)));
}

template <class... Operands>
requires detail::JoinedOperands<Operands...>
void warning(const Operands&... operands) {
    if constexpr (isEnabled(Level::Warning)) {
        warning(std::string_view(detail::joinPlain(operands...)));
    }
}

template <class... Operands>
requires detail::JoinedOperands<Operands...>
void error(const Operands&... operands) {
    if constexpr (isEnabled(Level::Error)) error(std::string_view(detail::joinSpaced(operands...)));
}

template <class... Operands>
requires detail::JoinedOperands<Operands...>
[[noreturn]] void fatal(const Operands&... operands) {
    fatal(std::string_view(detail::joinPlain(operands...)));
}

}  // namespace murla::logging

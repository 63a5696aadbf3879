#include "logging/line_format.h"

#include <ctime>

#include "logging/printable.h"
#include "text/text.h"

namespace murla::logging {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kMessageWidth = 44;
constexpr std::size_t kElapsedWidth = 4;

void appendHex(std::string& out, char32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHexDigits[(value >> shift) & 0xF];
    }
}

void appendDigits(std::string& out, long long value, std::size_t width) {
    char digits[24];
    std::size_t count = 0;
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    // The sign takes one place of the width, as in printf's %04d.
    if (value < 0) {
        out += '-';
        if (width > 0) --width;
    }
    for (std::size_t i = count; i < width; ++i)
        out += '0';
    while (count > 0)
        out += digits[--count];
}

bool standsBare(std::string_view value) {
    for (const char c : value) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

void appendQuoted(std::string& out, std::string_view value) {
    out += '"';
    std::size_t pos = 0;
    while (pos < value.size()) {
        const CodePoint cp = decodeUtf8(value, pos);
        const char32_t c = cp.value;
        if (c == kInvalidCodePoint) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(value[pos]), 2);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (isPrintable(c)) {
            out.append(value, pos, cp.length);
        } else {
            switch (c) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\x";
                        appendHex(out, c, 2);
                    } else if (c <= 0xFFFF) {
                        out += "\\u";
                        appendHex(out, c, 4);
                    } else {
                        out += "\\U";
                        appendHex(out, c, 8);
                    }
            }
        }
        pos += cp.length;
    }
    out += '"';
}

}  // namespace

std::string_view levelWord(Level level) {
    switch (level) {
        case Level::Panic:
            return "panic";
        case Level::Fatal:
            return "fatal";
        case Level::Error:
            return "error";
        case Level::Warning:
            return "warning";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    return "unknown";
}

std::string_view terminalLabel(Level level) {
    switch (level) {
        case Level::Panic:
            return "PANI";
        case Level::Fatal:
            return "FATA";
        case Level::Error:
            return "ERRO";
        case Level::Warning:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBU";
    }
    return "UNKN";
}

int levelColour(Level level) {
    switch (level) {
        case Level::Panic:
        case Level::Fatal:
        case Level::Error:
            return 31;
        case Level::Warning:
            return 33;
        case Level::Debug:
            return 37;
        case Level::Info:
            break;
    }
    return 34;
}

void appendValue(std::string& out, std::string_view value) {
    if (standsBare(value)) {
        out += value;
    } else {
        appendQuoted(out, value);
    }
}

void appendLocalTime(std::string& out, Clock::time_point time) {
    const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) gmtime_r(&seconds, &local);

    appendDigits(out, local.tm_year + 1900LL, 4);
    out += '-';
    appendDigits(out, local.tm_mon + 1, 2);
    out += '-';
    appendDigits(out, local.tm_mday, 2);
    out += 'T';
    appendDigits(out, local.tm_hour, 2);
    out += ':';
    appendDigits(out, local.tm_min, 2);
    out += ':';
    appendDigits(out, local.tm_sec, 2);

    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
        return;
    }
    // Zones with second offsets (old local mean times) show whole minutes only.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out += offset < 0 ? '-' : '+';
    appendDigits(out, minutes / 60, 2);
    out += ':';
    appendDigits(out, minutes % 60, 2);
}

std::string plainLine(const Record& record) {
    std::string line;
    // Room for the time and level pairs and a quoted message with a few escapes.
    line.reserve(64 + record.message.size() + record.message.size() / 8);
    line += "time=\"";
    appendLocalTime(line, record.time);
    line += "\" level=";
    line += levelWord(record.level);
    line += ' ';
    if (!record.message.empty()) {
        line += "msg=";
        appendValue(line, record.message);
        line += ' ';
    }
    line += '\n';
    return line;
}

std::string terminalLine(const Record& record, Clock::time_point base) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(record.time - base).count();
    const std::size_t width = codePointCount(record.message);
    const std::size_t fill = width < kMessageWidth ? kMessageWidth - width : 0;

    std::string line;
    line.reserve(32 + record.message.size() + fill);
    line += "\x1b[";
    appendDigits(line, levelColour(record.level), 0);
    line += 'm';
    line += terminalLabel(record.level);
    line += "\x1b[0m[";
    appendDigits(line, elapsed, kElapsedWidth);
    line += "] ";
    line += record.message;
    line.append(fill, ' ');
    line += " \n";
    return line;
}

}  // namespace murla::logging

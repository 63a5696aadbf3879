/*
 * Turns a log record into one of three texts: a JSON object, a line of key=value pairs, or a
 * coloured line for a terminal. All three take their level names from one table, and the first two
 * share the local time writer, to which the JSON form adds milliseconds. The key=value form quotes
 * and escapes the message here, the JSON form leaves that to the JSON string writer, and the
 * terminal form writes it as it stands. Only the JSON form reads the record's credential; for the
 * others it has to be put into the message beforehand.
 */
#include "logging/line_format.h"

#include <ctime>

#include "logging/printable.h"
#include "text/decimal.h"
#include "text/json_string.h"
#include "text/local_time.h"
#include "text/utf8.h"

namespace murla::logging {

namespace {

constexpr std::size_t kMessageWidth = 44;
constexpr std::size_t kElapsedWidth = 4;

// An empty value passes, as the loop finds nothing to refuse, and so is written without quotes. A
// blank, "=", "_" or any non-ASCII byte calls for quotes.
bool standsBare(std::string_view value) {
    for (const char c : value) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return true;
}

// What a log value escapes beyond the escapes it shares with JSON: \a \b \f \v, and
// other controls and unprintable characters as \x, \u or \U by size. A JSON string (the
// answers, the token file) writes the controls as \u00xx and the rest raw; each form
// stays byte for byte what its readers already get, so the two part here.
void appendLogEscape(std::string& out, char32_t c) {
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
        case '\v':
            out += "\\v";
            break;
        default:
            if (c < 0x20) {
                out += "\\x";
                appendHexDigits(out, c, 2);
            } else if (c <= 0xFFFF) {
                out += "\\u";
                appendHexDigits(out, c, 4);
            } else {
                out += "\\U";
                appendHexDigits(out, c, 8);
            }
    }
}

void appendQuoted(std::string& out, std::string_view value) {
    out += '"';
    std::size_t pos = 0;
    while (pos < value.size()) {
        const CodePoint cp = decodeUtf8(value, pos);
        const char32_t c = cp.value;
        // An invalid byte is written from the input itself, as the decoded value no longer tells
        // which byte it was. The cast stops a negative char from widening into a huge number.
        if (c == kInvalidCodePoint) {
            out += "\\x";
            appendHexDigits(out, static_cast<unsigned char>(value[pos]), 2);
        } else if (const std::string_view escape = shortEscape(c); !escape.empty()) {
            // Short escapes are tried before the printable test, because a quote is printable and
            // would otherwise end the value early.
            out += escape;
        } else if (isPrintable(c)) {
            out.append(value, pos, cp.length);
        } else {
            appendLogEscape(out, c);
        }
        pos += cp.length;
    }
    out += '"';
}

}  // namespace

LevelNames levelNames(Level level) {
    switch (level) {
        case Level::Panic:
            return {"panic", "PANI", 31, "<0>"};
        case Level::Fatal:
            return {"fatal", "FATA", 31, "<2>"};
        case Level::Error:
            return {"error", "ERRO", 31, "<3>"};
        case Level::Warning:
            return {"warning", "WARN", 33, "<4>"};
        case Level::Info:
            return {"info", "INFO", 34, "<6>"};
        case Level::Debug:
            return {"debug", "DEBU", 37, "<7>"};
    }
    // Reached only by a value outside the cases above. Without a default label the compiler can
    // warn when a new level is not handled.
    return {"unknown", "UNKN", 34, "<6>"};
}

void appendValue(std::string& out, std::string_view value) {
    if (standsBare(value)) {
        out += value;
    } else {
        appendQuoted(out, value);
    }
}

void appendLocalTime(std::string& out, Clock::time_point time) {
    // Rounds down, not towards zero: half a second before 1970 gives second -1. appendWithMillis
    // floors the same way and adds .500, so the two parts agree.
    const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    // If the local conversion fails, the time is given in UTC, whose zero offset then prints as
    // "Z".
    if (localtime_r(&seconds, &local) == nullptr) gmtime_r(&seconds, &local);

    appendRfc3339DateTime(out, local);

    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
        return;
    }
    // Zones with second offsets (old local mean times) show whole minutes only.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    // The sign is written apart from the digits, which come from the absolute offset: -12600
    // seconds is 210 minutes and gives "-03:30".
    out += offset < 0 ? '-' : '+';
    appendDecimal(out, minutes / 60, 2);
    out += ':';
    appendDecimal(out, minutes % 60, 2);
}

// `secondsText` must be appendLocalTime's text for the same second; the fraction goes between its
// date-time part and its zone. With 45 ms, "2024-05-06T07:08:09+02:00" becomes
// "2024-05-06T07:08:09.045+02:00". Milliseconds are cut, not rounded, so they cannot reach 1000.
void appendWithMillis(std::string& out, std::string_view secondsText, Clock::time_point time) {
    const auto sinceSecond = time - std::chrono::floor<std::chrono::seconds>(time);
    out.append(secondsText, 0, kDateTimeSize);
    out += '.';
    appendDecimal(out, std::chrono::duration_cast<std::chrono::milliseconds>(sinceSecond).count(),
                  3);
    out.append(secondsText.substr(kDateTimeSize));
}

void appendLocalTimeMillis(std::string& out, Clock::time_point time) {
    std::string secondsText;
    appendLocalTime(secondsText, time);
    appendWithMillis(out, secondsText, time);
}

// The blanks in the added text mean that appendValue will quote the combined message, even where
// the message alone would stand bare.
std::string messageWithCredential(const Record& record) {
    std::string message(record.message);
    if (!record.credential.empty()) {
        message += " (credential ";
        message += record.credential;
        message += ')';
    }
    return message;
}

std::string jsonLine(const Record& record) {
    std::string line;
    // An estimate to save reallocations; a message with many escapes still fits, as the string
    // grows.
    line.reserve(80 + record.message.size() + record.message.size() / 8 + record.credential.size());
    line += "{\"time\":\"";
    appendLocalTimeMillis(line, record.time);
    line += "\",\"level\":\"";
    line += levelNames(record.level).word;
    line += "\",\"msg\":";
    appendJsonString(line, record.message);
    if (!record.credential.empty()) {
        line += ",\"credential\":";
        appendJsonString(line, record.credential);
    }
    line += "}\n";
    return line;
}

std::string plainLine(const Record& record) {
    std::string line;
    // Room for the time and level pairs and a quoted message with a few escapes.
    line.reserve(64 + record.message.size() + record.message.size() / 8);
    line += "time=\"";
    appendLocalTime(line, record.time);
    line += "\" level=";
    line += levelNames(record.level).word;
    line += ' ';
    // An empty message drops the whole pair, so no bare "msg=" appears. Each pair ends in a blank,
    // which leaves one before the newline.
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
    // Counted in code points, not bytes, so accented text lines up: "café" is 5 bytes but 4 points
    // and gets 40 blanks. The comparison below keeps the unsigned subtraction from wrapping on
    // long messages.
    const std::size_t width = codePointCount(record.message);
    const std::size_t fill = width < kMessageWidth ? kMessageWidth - width : 0;

    std::string line;
    line.reserve(32 + record.message.size() + fill);
    const LevelNames names = levelNames(record.level);
    line += "\x1b[";
    appendDecimal(line, names.colour);
    line += 'm';
    line += names.label;
    // Resets the colour straight after the label, so the rest of the line keeps the terminal's
    // own.
    line += "\x1b[0m[";
    appendDecimal(line, elapsed, kElapsedWidth);
    line += "] ";
    line += record.message;
    line.append(fill, ' ');
    line += " \n";
    return line;
}

}  // namespace murla::logging

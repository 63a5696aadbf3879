#pragma once
// Text primitives shared by the log layouts, the token file and the HTTP answers:
// UTF-8 stepping, widths in code points, the JSON string form used everywhere the
// service writes JSON, handing a whole text to a file descriptor, and the text of a
// system error.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace murla {

// A byte that does not start a valid UTF-8 sequence decodes as this, with length 1.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes consumed, at least 1
};

// Decodes the code point that starts at byte `pos` (which must be < text.size()).
CodePoint decodeUtf8(std::string_view text, std::size_t pos);

// Width of `text` in code points; each invalid byte counts as one.
std::size_t codePointCount(std::string_view text);

// Appends `text` as a JSON string, quotes included: \" \\ \n \r \t, other controls and
// < > & as \u00xx, U+2028/U+2029 escaped, invalid bytes as \ufffd, the rest raw UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// The escape that a JSON string and a quoted log value both give a character (\" \\ \n
// \r \t); empty for any other, which each writes by rules of its own.
constexpr std::string_view shortEscape(char32_t c) {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

// Appends the low `digits` hex digits of `value`, in lower case.
void appendHexDigits(std::string& out, char32_t value, int digits);

// Hands all of `bytes` to `fd`: completes partial writes and repeats a write that a
// signal interrupted. Returns 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view bytes);

// The system's description of an error number in lower case, as the service's error
// texts read: "no such file or directory".
std::string describeError(int error);

// Whether `fd` is the stream that `journalStream` ("device:inode", as systemd puts it
// in JOURNAL_STREAM) names; false when it is null or malformed.
bool isJournalStream(int fd, const char* journalStream);

// A whole regular file of at most `limit` bytes, read without blocking on a FIFO or a
// device: anything but a regular file is refused unread, so that neither can hold the
// reader or feed it without end.
struct FileRead {
    std::string content;
    std::string_view operation;  // the step that failed, "open", "stat" or "read"; "" else
    int error = 0;               // its errno: EISDIR for a directory, EFBIG past `limit`
    bool directory = false;      // the path is a directory (then "read", EISDIR)
    bool notRegular = false;     // neither a regular file nor a directory
};
FileRead readRegularFile(const std::string& path, std::size_t limit);

// A C0 control byte or DEL: what must not reach a log line, a header or a terminal raw.
constexpr bool isAsciiControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A byte as "%XY", in upper-case hex: the escape of URL paths, forms and the access log.
constexpr std::array<char, 3> percentEscape(unsigned char byte) {
    constexpr char kHex[] = "0123456789ABCDEF";
    return {'%', kHex[byte >> 4], kHex[byte & 0x0F]};
}

// `text` without the characters of `blanks` at either end: space and horizontal tab, the
// blanks of header values and lists, unless the caller names others.
std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t");
// Every blank: what forwarded headers, proxy lists and source lines may be padded with.
inline constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// Appends `text` with `prefix` before each of its lines (a last line without a line
// feed included). The journal reads a priority such as "<3>" per line.
void appendPrefixedLines(std::string& out, std::string_view text, std::string_view prefix);

}  // namespace murla

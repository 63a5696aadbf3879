#include "token/token_json.h"

#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/decimal.h"
#include "text/json_string.h"
#include "text/utf8.h"
#include "token/entity_tag.h"
#include "token/instant.h"
#include "token/rfc3339.h"
#include "token/token_record.h"

namespace murla {
namespace {

namespace json = boost::json;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

enum class Field { None, AccessToken, ExpiresIn, RefreshToken, BaseTime, ExpiresTime };

struct FieldKey {
    std::string_view key;
    Field field;
};

// Serves both directions: fieldForKey looks up a field by key, and keyOf finds the spelling used
// in error messages. encodeToken spells the same keys out itself, so a key changed here must be
// changed there too, or written records no longer read back.
constexpr std::array<FieldKey, 5> kFieldKeys{{
    {"access_token", Field::AccessToken},
    {"expires_in", Field::ExpiresIn},
    {"refresh_token", Field::RefreshToken},
    {"BaseTime", Field::BaseTime},
    {"ExpiresTime", Field::ExpiresTime},
}};

enum class Kind { Null, Bool, Number, String, Object, Array };

std::string_view kindName(Kind kind) {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return "boolean";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Object:
            return "object";
        case Kind::Array:
            return "array";
    }
    // Reached only by a value outside the enumerators; it gives every path a return value.
    return "value";
}

// Tries the exact spelling first, then ignores ASCII case, so "Expires_In" selects ExpiresIn. No
// two keys in the table differ only in case; if such a pair were added, the exact pass would
// decide between them. An unknown key gives Field::None, and its value is skipped.
Field fieldForKey(std::string_view key) {
    for (const FieldKey& entry : kFieldKeys) {
        if (entry.key == key) {
            return entry.field;
        }
    }
    for (const FieldKey& entry : kFieldKeys) {
        if (boost::beast::iequals(entry.key, key)) {
            return entry.field;
        }
    }
    return Field::None;
}

std::string_view keyOf(Field field) {
    for (const FieldKey& entry : kFieldKeys) {
        if (entry.field == field) {
            return entry.key;
        }
    }
    return {};
}

// Bytes that are not UTF-8 are read as U+FFFD, the same character the writer puts
// in their place, so a record reads the same before and after a rewrite.
std::string withInvalidBytesReplaced(std::string text) {
    std::string out;
    bool replaced = false;
    // Advances by the length decodeUtf8 reports, for invalid input too, so the loop ends only if
    // that length is at least 1.
    for (std::size_t pos = 0; pos < text.size();) {
        const CodePoint point = decodeUtf8(text, pos);
        if (point.value == kInvalidCodePoint) {
            out += "\xEF\xBF\xBD";
            replaced = true;
        } else {
            out.append(text, pos, point.length);
        }
        pos += point.length;
    }
    // With nothing replaced, the by-value parameter is returned, which moves the string instead of
    // copying it.
    if (!replaced) return text;
    return out;
}

// The code unit of a \uXXXX escape starting at `at`, or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hexValue(text[i]);
        if (digit < 0) return -1;
        // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 14, then 14 * 16 + 9
        // = 233.
        unit = unit * 16 + digit;
    }
    return unit;
}

bool isHighSurrogate(int unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(int unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// JSON's grammar allows a surrogate escape without its partner; the parser refuses
// one. Inside strings such an escape becomes \ufffd, which has the same length, so
// the parser's byte offsets still point into the original text. Nothing else changes.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view input) {
    std::optional<std::string> out;
    bool inString = false;
    for (std::size_t at = 0; at < input.size(); ++at) {
        const char c = input[at];
        if (!inString) {
            inString = c == '"';
            continue;
        }
        if (c == '"') {
            inString = false;
            continue;
        }
        if (c != '\\') continue;
        const int unit = escapedUnit(input, at);
        if (unit < 0) {
            ++at;  // a short escape, or a malformed one the parser reports
            continue;
        }
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(input, at + 6))) {
            at += 11;
            continue;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            // The copy is made only at the first replacement, so ordinary input costs no
            // allocation. Scanning continues on the input while edits go to the copy; six bytes
            // replace six, which keeps the position valid in both.
            if (!out) out.emplace(input);
            out->replace(at, 6, "\\ufffd");
        }
        at += 5;
    }
    return out;
}

// Receives the parser's events. Assignments go to a working copy that is handed
// out only once the whole text has proved well-formed.
struct TokenHandler {
    // basic_parser requires these four limits of its handler. The largest std::size_t means that
    // sizes are not restricted here; nesting is limited separately in parseOptions.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    explicit TokenHandler(const Token& start) : record(start) {}

    Token record;
    // Counts the containers open around the current event. A container reports itself to readValue
    // before raising the count, so an object or array given as a member's value is still seen at
    // depth 1, while everything inside it is at 2 or more and ignored.
    std::size_t depth = 0;
    bool topIsObject = false;
    bool stopped = false;
    Field field = Field::None;  // selected by the key of the current top-level member
    std::string key;
    std::string text;    // string value of the current member
    std::string number;  // literal text of the current member's number
    std::optional<std::string> stopError;
    std::optional<std::string> kindError;  // the first one; the reading goes on after it

    // A top-level array also brings depth to 1, so depth alone cannot tell a member's value from
    // an array element.
    bool atMemberValue() const { return topIsObject && depth == 1; }

    // Ends assignments, not parsing: the handler goes on accepting events, so a syntax error later
    // in the text is still found. readValue assigns nothing once this is set, so the first message
    // stands.
    void stop(std::string message) {
        stopped = true;
        stopError = std::move(message);
    }

    void noteWrongKind(std::string message) {
        if (!kindError) {
            kindError = std::move(message);
        }
    }

    // A top-level null is accepted and leaves the record as it was. Objects never come here,
    // because on_object_begin handles them itself.
    void readTopLevel(Kind kind) {
        if (kind != Kind::Null) {
            noteWrongKind("token: a JSON " + std::string(kindName(kind)) +
                          " cannot be read as a token record");
        }
    }

    void readText(std::string& target, Field which, Kind kind) {
        if (kind == Kind::String) {
            target = withInvalidBytesReplaced(std::move(text));
        } else if (kind == Kind::Number) {
            // A number for a text is taken as a broken record rather than a stray member.
            stop("token: a JSON number cannot be read into " + std::string(keyOf(which)));
        } else {
            noteWrongKind("token: a JSON " + std::string(kindName(kind)) + " cannot be read into " +
                          std::string(keyOf(which)));
        }
    }

    void readWholeNumber(std::int64_t& target, Kind kind) {
        if (kind != Kind::Number) {
            noteWrongKind("token: a JSON " + std::string(kindName(kind)) +
                          " cannot be read into expires_in");
            return;
        }
        // Must come before the conversion: from_chars would stop at the point in 3600.0, and the
        // leftover characters would be reported as a range error. 1e3 is refused too, although its
        // value is whole.
        if (number.find_first_of(".eE") != std::string::npos) {
            noteWrongKind("token: expires_in must be a whole number without fraction or exponent");
            return;
        }
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
        // Judges the literal text and not the parser's converted number, so 9223372036854775808,
        // one above the signed maximum, is refused instead of wrapped or rounded. The target keeps
        // its earlier value on every failure.
        if (ec != std::errc{} || end != number.data() + number.size()) {
            noteWrongKind("token: expires_in lies outside the signed 64-bit range");
            return;
        }
        target = value;
    }

    // A time that cannot be read stops the reading: what follows it is not trusted.
    void readInstant(Instant& target, Field which, Kind kind) {
        if (kind == Kind::String) {
            if (const auto instant = parseRfc3339(text)) {
                target = *instant;
                return;
            }
            stop("token: " + std::string(keyOf(which)) + " is not an RFC 3339 date and time");
            return;
        }
        stop("token: a JSON " + std::string(kindName(kind)) + " cannot be read into " +
             std::string(keyOf(which)));
    }

    // Every value event passes through here, and only values directly inside the top-level object
    // can reach a field. A null leaves the field unchanged, even one set earlier in the same text.
    // With a repeated key, a later value that can be read replaces the earlier one.
    void readValue(Kind kind) {
        if (depth == 0) {
            readTopLevel(kind);
            return;
        }
        if (!atMemberValue()) {
            return;
        }
        const Field target = std::exchange(field, Field::None);
        if (stopped || kind == Kind::Null) {
            return;
        }
        switch (target) {
            case Field::AccessToken:
                readText(record.AccessToken, target, kind);
                break;
            case Field::RefreshToken:
                readText(record.RefreshToken, target, kind);
                break;
            case Field::ExpiresIn:
                readWholeNumber(record.ExpiresIn, kind);
                break;
            case Field::BaseTime:
                readInstant(record.BaseTime, target, kind);
                break;
            case Field::ExpiresTime:
                readInstant(record.ExpiresTime, target, kind);
                break;
            case Field::None:
                break;
        }
    }

    // Takes the last piece of the literal, behind any that on_number_part collected. The buffer is
    // cleared after use so that the next number does not start with these digits.
    void readNumber(json::string_view literal) {
        if (atMemberValue()) {
            number.append(literal.data(), literal.size());
        }
        readValue(Kind::Number);
        number.clear();
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code&) {
        if (depth == 0) {
            // Set only at depth 0, so an object inside a top-level array does not make its members
            // count as the record's.
            topIsObject = true;
        } else {
            readValue(Kind::Object);
        }
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(json::error_code&) {
        readValue(Kind::Array);
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, json::error_code&) {
        --depth;
        return true;
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (atMemberValue()) {
            key.append(part.data(), part.size());
        }
        return true;
    }
    // Receives the final piece of a key; earlier pieces are already in the buffer. The field is
    // looked up only now, because a partial key could match wrongly or not at all.
    bool on_key(json::string_view part, std::size_t, json::error_code&) {
        if (atMemberValue()) {
            key.append(part.data(), part.size());
            field = fieldForKey(key);
            key.clear();
        }
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (atMemberValue()) {
            text.append(part.data(), part.size());
        }
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code&) {
        if (atMemberValue()) {
            text.append(part.data(), part.size());
        }
        readValue(Kind::String);
        // Needed whether or not the value was used: readText may have moved the buffer away, which
        // leaves its content unspecified, and a string for an unknown key would otherwise run into
        // the next one.
        text.clear();
        return true;
    }

    bool on_number_part(json::string_view part, json::error_code&) {
        if (atMemberValue()) {
            number.append(part.data(), part.size());
        }
        return true;
    }
    bool on_int64(std::int64_t, json::string_view literal, json::error_code&) {
        readNumber(literal);
        return true;
    }
    bool on_uint64(std::uint64_t, json::string_view literal, json::error_code&) {
        readNumber(literal);
        return true;
    }
    bool on_double(double, json::string_view literal, json::error_code&) {
        readNumber(literal);
        return true;
    }

    bool on_bool(bool, json::error_code&) {
        readValue(Kind::Bool);
        return true;
    }
    bool on_null(json::error_code&) {
        readValue(Kind::Null);
        return true;
    }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options parseOptions() {
    json::parse_options options;
    options.max_depth = 10000;
    // Lets raw invalid bytes through to the handler, where readText replaces them; without it the
    // parser would reject the whole text.
    options.allow_invalid_utf8 = true;
    return options;
}

}  // namespace

// The handler starts from the caller's record, so members absent from the text keep their values.
// Malformed text leaves the record untouched. A failure over a member's content does not:
// {"access_token":"a","expires_in":"x"} returns an error, yet the record then holds "a".
Result<void> decodeToken(std::string_view original, Token& record) {
    const std::optional<std::string> rewritten = withLoneSurrogatesReplaced(original);
    // The view may point into the rewritten string, which therefore has to live until parsing is
    // over.
    const std::string_view input = rewritten ? std::string_view(*rewritten) : original;
    json::basic_parser<TokenHandler> parser(parseOptions(), record);
    json::error_code ec;
    // The false says that no more input follows, so a text that breaks off, or an empty one,
    // yields error::incomplete.
    const std::size_t consumed = parser.write_some(false, input.data(), input.size(), ec);
    if (ec == json::error::incomplete) {
        return Failure{std::string(kEndOfInput)};
    }
    if (ec) {
        return Failure{"invalid JSON at byte " + std::to_string(consumed) + ": " + ec.message()};
    }
    // write_some stops after one complete value and the whitespace behind it without reporting
    // what is left. For "{} x" it consumes 3 of 4 bytes, and this check makes that an error.
    if (consumed != input.size()) {
        return Failure{"invalid JSON at byte " + std::to_string(consumed) +
                       ": data after the value"};
    }
    TokenHandler& handler = parser.handler();
    if (handler.topIsObject) {
        record = std::move(handler.record);
    }
    // A stop takes precedence over a wrong kind, even one noted earlier in the text.
    if (handler.stopError) {
        return Failure{std::move(*handler.stopError)};
    }
    if (handler.kindError) {
        return Failure{std::move(*handler.kindError)};
    }
    return {};
}

std::string encodeToken(const Token& record) {
    std::string out;
    // Only an estimate to avoid regrowth; the string still grows if escaping makes the values
    // longer.
    out.reserve(128 + record.AccessToken.size() + record.RefreshToken.size());
    out += "{\"access_token\":";
    appendJsonString(out, record.AccessToken);
    out += ",\"expires_in\":";
    appendDecimal(out, record.ExpiresIn);
    out += ",\"refresh_token\":";
    appendJsonString(out, record.RefreshToken);
    out += ",\"BaseTime\":";
    appendJsonString(out, formatRfc3339(record.BaseTime));
    out += ",\"ExpiresTime\":";
    appendJsonString(out, formatRfc3339(record.ExpiresTime));
    out += '}';
    return out;
}

std::string encodeTokenView(const Token& record) {
    std::string out = "{\"Token\":";
    appendJsonString(out, record.AccessToken);
    out.append(",\"ExpiresTime\":");
    appendDecimal(out, record.ExpiresTime.unixSeconds);
    out.push_back('}');
    return out;
}

std::shared_ptr<const HeldToken> makeHeldToken(Token record) {
    std::string view = encodeTokenView(record);
    std::string etag = entityTagOf(view);
    return std::make_shared<const HeldToken>(
        HeldToken{std::move(record), std::move(view), std::move(etag)});
}

}  // namespace murla

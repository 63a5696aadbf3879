// A state machine over the file's characters, the same states systemd's own reader
// goes through, so that quoting, escapes and line joins mean what they mean to it.

#include "control/env_file.h"

#include <algorithm>

#include "system/read_file.h"
#include "system/write_all.h"

namespace murla::control {
namespace {

// Turns the text of an environment file into a map of variables, one character at a time. The
// state says where in a line the reader is, while Parse holds the key and value gathered so far
// and the lengths that remain once trailing blanks go. keep() adds a character that must survive
// the trimming; assign() ends an assignment, stores it if the key is a variable name, and empties
// Parse for the next one. Reading from a path adds the size limit and a failure text around this.
constexpr std::size_t kFileLimit = 1 << 20;

enum class State {
    BeforeKey,
    Key,
    BeforeValue,
    Value,
    ValueEscape,
    SingleQuoted,
    DoubleQuoted,
    DoubleQuotedEscape,
    Comment,
    CommentEscape,
};

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The ranges are spelled out so that the locale has no say: A_1 passes, while 1A, A-B and the
// empty name do not.
bool isVariableName(std::string_view name) {
    if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

struct Parse {
    Variables variables;
    std::string key;
    std::string value;
    std::size_t keyEnd = 0;    // the key without its trailing blanks
    std::size_t valueEnd = 0;  // the unquoted value without its trailing blanks
};

// The key is always trimmed, the value only on request. Parse is emptied for a rejected key too,
// or its text would run into the next assignment.
void assign(Parse& parse, bool trimValue) {
    parse.key.resize(parse.keyEnd);
    if (trimValue) parse.value.resize(parse.valueEnd);
    if (isVariableName(parse.key)) parse.variables[parse.key] = parse.value;
    parse.key.clear();
    parse.value.clear();
    parse.keyEnd = parse.valueEnd = 0;
}

// Moves the trim mark past this character, so that even a blank given here stays at the end of the
// value.
void keep(Parse& parse, char c) {
    parse.value.push_back(c);
    parse.valueEnd = parse.value.size();
}

}  // namespace

Variables parseEnvironmentFile(std::string_view text) {
    Parse parse;
    State state = State::BeforeKey;
    for (const char c : text) {
        switch (state) {
            case State::BeforeKey:
                if (c == '#' || c == ';') {
                    state = State::Comment;
                } else if (!isBlank(c) && c != '\n') {
                    state = State::Key;
                    parse.key.push_back(c);
                    parse.keyEnd = parse.key.size();
                }
                break;
            case State::Key:
                if (c == '\n') {
                    // The line ended without '=': its text must go, or the next line's key would
                    // be added to it.
                    state = State::BeforeKey;
                    parse.key.clear();
                    parse.keyEnd = 0;
                } else if (c == '=') {
                    state = State::BeforeValue;
                } else {
                    // A blank is stored without moving keyEnd, as only what follows shows whether
                    // it is trailing. "A =1" gives the key A; "A B=1" gives "A B", which assign()
                    // then skips.
                    parse.key.push_back(c);
                    if (!isBlank(c)) parse.keyEnd = parse.key.size();
                }
                break;
            case State::BeforeValue:
                if (c == '\n') {
                    state = State::BeforeKey;
                    // Nothing needs trimming, as whatever the value holds came from quotes. A line
                    // "A=" stores an empty value.
                    assign(parse, false);
                } else if (c == '\'') {
                    state = State::SingleQuoted;
                } else if (c == '"') {
                    state = State::DoubleQuoted;
                } else if (c == '\\') {
                    state = State::ValueEscape;
                } else if (!isBlank(c)) {
                    // Once unquoted text has begun, quotes are ordinary characters: A=x"y" keeps
                    // both of them.
                    state = State::Value;
                    keep(parse, c);
                }
                break;
            case State::Value:
                if (c == '\n') {
                    state = State::BeforeKey;
                    assign(parse, true);
                } else if (c == '\\') {
                    state = State::ValueEscape;
                    // Blanks before the backslash are now inside the value and no longer trailing:
                    // "a \" joined with a next line "b" gives "a b".
                    parse.valueEnd = parse.value.size();
                } else if (isBlank(c)) {
                    // Stored without moving valueEnd, so it stays only if a kept character or a
                    // backslash follows.
                    parse.value.push_back(c);
                } else {
                    keep(parse, c);
                }
                break;
            case State::ValueEscape:
                state = State::Value;
                // An escaped blank goes through keep() and so escapes the trimming. After a joined
                // line end the state is Value, so leading blanks of the next line belong to the
                // value.
                if (c != '\n') keep(parse, c);
                break;
            case State::SingleQuoted:
                if (c == '\'') {
                    // More may follow a closing quote, and the pieces are joined: 'a' "b" gives
                    // ab, with the blank between them dropped.
                    state = State::BeforeValue;
                } else {
                    keep(parse, c);
                }
                break;
            case State::DoubleQuoted:
                if (c == '"') {
                    state = State::BeforeValue;
                } else if (c == '\\') {
                    state = State::DoubleQuotedEscape;
                } else {
                    keep(parse, c);
                }
                break;
            case State::DoubleQuotedEscape:
                state = State::DoubleQuoted;
                if (c == '"' || c == '\\' || c == '`' || c == '$') {
                    keep(parse, c);
                } else if (c != '\n') {
                    // Before any other character the backslash is itself part of the value: a
                    // backslash and the letter n stay two characters.
                    keep(parse, '\\');
                    keep(parse, c);
                }
                break;
            case State::Comment:
                if (c == '\\') {
                    state = State::CommentEscape;
                } else if (c == '\n') {
                    state = State::BeforeKey;
                }
                break;
            case State::CommentEscape:
                // The character after the backslash is passed over even if it is a line end, so
                // the comment then takes in the next line as well.
                state = State::Comment;
                break;
        }
    }
    // The last line may lack its line end. An unclosed quote or a final backslash still gives an
    // assignment, while a key without '=' is dropped.
    if (state == State::Value || state == State::ValueEscape) {
        assign(parse, true);
    } else if (state == State::BeforeValue || state == State::SingleQuoted ||
               state == State::DoubleQuoted || state == State::DoubleQuotedEscape) {
        assign(parse, false);
    }
    // A member of a local is not moved on return by itself; without std::move the whole map would
    // be copied.
    return std::move(parse.variables);
}

Result<Variables> readEnvironmentFile(const std::string& path) {
    const FileRead file = readRegularFile(path, kFileLimit);
    if (file.error != 0 || file.notRegular) {
        const std::string cause =
            file.notRegular ? "not a regular file" : describeError(file.error);
        return Failure{"cannot read the environment file " + path + ": " + cause};
    }
    return parseEnvironmentFile(file.content);
}

}  // namespace murla::control

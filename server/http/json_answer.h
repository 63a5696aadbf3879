#pragma once
// JSON answers: compact JSON written into a request's answer.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "server/http/context.h"

namespace murla {

using JsonScalar = std::variant<std::string_view, std::int64_t>;

// One member of a record; a record's members are written in the order given.
struct JsonMember {
    std::string_view key;
    JsonScalar value;
};

void appendJson(std::string& out, std::string_view text);
void appendJson(std::string& out, std::int64_t number);
void appendJson(std::string& out, const JsonScalar& value);
void appendJson(std::string& out, std::span<const JsonMember> record);
// Members in ascending byte order of key, which is the map's own order.
void appendJson(std::string& out, const std::map<std::string, std::string>& object);

template <typename T>
concept JsonWritable = requires(std::string& out, const T& value) {
    appendJson(out, value);
};

// Records `status`, sets Content-Type "application/json; charset=utf-8" unless one is
// set, and writes the value as compact JSON and one line feed. A value that fails to
// encode (its appendJson throws) writes nothing; the failure goes to the recovery.
template <JsonWritable T>
void answerJson(Context& context, int status, const T& value);

void answerJson(Context& context, int status, std::span<const JsonMember> record);
void answerJson(Context& context, int status, std::initializer_list<JsonMember> record);
// A one-member object {key: value}.
void answerJson(Context& context, int status, std::string_view key, std::string_view value);
// A value encoded already (compact JSON), written as answerJson writes one.
void answerEncodedJson(Context& context, int status, std::string_view json);

// ---- Template definitions

std::string& beginJsonAnswer(Context& context, int status);  // the scratch to encode into
void finishJsonAnswer(Context& context);

template <JsonWritable T>
void answerJson(Context& context, int status, const T& value) {
    std::string& out = beginJsonAnswer(context, status);
    appendJson(out, value);
    finishJsonAnswer(context);
}

}  // namespace murla

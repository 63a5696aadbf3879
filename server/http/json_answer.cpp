// JSON answers: compact JSON encoded into the scratch buffer, which becomes the body
// whole, so that a failed encoding writes nothing.

#include "server/http/json_answer.h"

#include "server/http/context.h"
#include "server/http/context_state.h"
#include "text/decimal.h"
#include "text/json_string.h"

namespace murla {
namespace {

// Turns strings, integers, records and string maps into JSON and sends them as a request's answer.
// The non-template answerJson overloads meet in the span one: beginJsonAnswer records status and
// type and hands out the emptied scratch, appendJson fills it, and finishJsonAnswer makes it the
// body. answerEncodedJson takes only the first of these steps. The scratch belongs to the
// request's state, so one answer must be finished before the next begins.
constexpr std::string_view kJsonContentTypeLine =
    "Content-Type: application/json; charset=utf-8\r\n";

}  // namespace

void appendJson(std::string& out, std::string_view text) {
    appendJsonString(out, text);
}

void appendJson(std::string& out, std::int64_t number) {
    appendDecimal(out, number);
}

void appendJson(std::string& out, const JsonScalar& value) {
    // The held alternative picks the overload: text comes out quoted, an integer as bare digits.
    std::visit([&out](const auto& scalar) { appendJson(out, scalar); }, value);
}

void appendJson(std::string& out, std::span<const JsonMember> record) {
    out.push_back('{');
    for (std::size_t i = 0; i < record.size(); ++i) {
        // No comma before the first member, so an empty record gives {} and two members give
        // {"a":1,"b":"x"}. Repeated keys are written as given.
        if (i > 0) {
            out.push_back(',');
        }
        appendJsonString(out, record[i].key);
        out.push_back(':');
        appendJson(out, record[i].value);
    }
    out.push_back('}');
}

void appendJson(std::string& out, const std::map<std::string, std::string>& object) {
    // std::string orders by unsigned bytes, which is the order JSON objects are written in.
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : object) {
        if (!first) {
            out.push_back(',');
        }
        first = false;
        appendJsonString(out, key);
        out.push_back(':');
        appendJsonString(out, value);
    }
    out.push_back('}');
}

std::string& beginJsonAnswer(Context& context, int status) {
    setStatus(context, status);
    if (context.written < 0 && !hasHeader(context, "Content-Type")) {
        // addHeader's way, without its search for line breaks in a text of our own.
        context.state->answerHeaders.append(kJsonContentTypeLine);
    }
    // Drops whatever an earlier encoding left behind, such as one that threw halfway.
    context.state->scratch.clear();
    return context.state->scratch;
}

void finishJsonAnswer(Context& context) {
    ContextState& state = *context.state;
    state.scratch.push_back('\n');
    writeBodyTaking(context, state.scratch);
}

void answerJson(Context& context, int status, std::span<const JsonMember> record) {
    std::string& out = beginJsonAnswer(context, status);
    appendJson(out, record);
    finishJsonAnswer(context);
}

void answerEncodedJson(Context& context, int status, std::string_view json) {
    beginJsonAnswer(context, status);
    // Bypasses the scratch, which was just cleared, so `json` must not be a view into it.
    writeBody(context, json);
    writeBody(context, "\n");
}

void answerJson(Context& context, int status, std::initializer_list<JsonMember> record) {
    answerJson(context, status, std::span<const JsonMember>(record.begin(), record.size()));
}

void answerJson(Context& context, int status, std::string_view key, std::string_view value) {
    const JsonMember member{key, value};
    answerJson(context, status, std::span<const JsonMember>(&member, 1));
}

}  // namespace murla

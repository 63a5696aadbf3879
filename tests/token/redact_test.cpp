/*
 * Checks that redactSecret puts [redacted] in place of a secret in whichever encoding a text
 * echoes it: raw, form-encoded, JSON-escaped or one inside the other. One table runs many texts
 * against the shared kSecret, and a second brings its own secret per row for characters that
 * kSecret lacks. Both compare the whole output, so the text around a match must come through
 * unchanged. A last test feeds a long repetitive input to make sure the search ends.
 */
#include "token/redact.h"

#include <gtest/gtest.h>

#include <string>

namespace murla {
namespace {

// A secret with a slash, a plus sign, a two-byte character and a tilde: each has
// forms of its own in form encoding and in JSON.
const std::string kSecret = "ab/cd+\xC3\xA9~x";

struct EchoCase {
    const char* name;
    std::string text;
    std::string redacted;
};

const EchoCase kEchoes[] = {
    {"raw", "secret=ab/cd+\xC3\xA9~x!", "secret=[redacted]!"},
    {"form-encoded, upper case", "ab%2Fcd%2B%C3%A9~x", "[redacted]"},
    {"form-encoded, lower case", "e=ab%2fcd%2b%c3%a9~x&", "e=[redacted]&"},
    {"form-encoded, every byte escaped", "%61%62%2F%63%64%2B%C3%A9%7E%78", "[redacted]"},
    {"JSON with an escaped slash", R"({"s":"ab\/cd+é~x"})", R"({"s":"[redacted]"})"},
    {"JSON with a \\u escape, lower case", R"("ab\/cd+\u00e9~x")", R"("[redacted]")"},
    {"JSON with a \\u escape, upper case, plain slash", R"("ab/cd+\u00E9~x")", R"("[redacted]")"},
    {"JSON with every character escaped",
     R"(\u0061\u0062\u002f\u0063\u0064\u002b\u00e9\u007e\u0078)", "[redacted]"},
    {"form encoding inside JSON", R"({"q":"client_secret=ab%2Fcd%2B%C3%A9~x"})",
     R"({"q":"client_secret=[redacted]"})"},
    {"twice, in two forms", "ab/cd+\xC3\xA9~x and ab%2fcd%2b%c3%a9~x", "[redacted] and [redacted]"},
    {"a part of the secret stays", "ab/cd+ and ab%2Fcd", "ab/cd+ and ab%2Fcd"},
    {"a near miss stays", "ab/cd+\xC3\xA9~y ab\\/cd+\\u00e8~x",
     "ab/cd+\xC3\xA9~y ab\\/cd+\\u00e8~x"},
    {"cut short at the end", "ab\\/cd+\\u00e", "ab\\/cd+\\u00e"},
    {"text without the secret", "{\"error\":\"invalid_client\"}", "{\"error\":\"invalid_client\"}"},
};

TEST(RedactSecret, EveryEchoedFormIsReplaced) {
    for (const EchoCase& c : kEchoes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactSecret(c.text, kSecret), c.redacted);
    }
}

struct SecretCase {
    const char* name;
    std::string secret;
    std::string text;
    std::string redacted;
};

// The surrogates d83d and de00 together give U+1F600, which is the four bytes F0 9F 98 80 in the
// secret. In "50%off" the "%" starts no valid hex escape and has to count as itself, while %25
// decodes to the same character. An empty secret would match at every position, so the text must
// come back as it was.
TEST(RedactSecret, FormsOfOtherCharacters) {
    const SecretCase cases[] = {
        {"blank as + or %20", "a b", "a+b a%20b a b", "[redacted] [redacted] [redacted]"},
        {"control characters as short escapes or \\u", "a\nb\tc", R"(a\nb\tc a\u000ab\u0009c)",
         "[redacted] [redacted]"},
        {"quote and backslash escaped", "q\"w\\e", R"(q\"w\\e)", "[redacted]"},
        {"a character beyond the BMP as a surrogate pair", "k\xF0\x9F\x98\x80",
         R"(k\ud83d\ude00 k\uD83D\uDE00)", "[redacted] [redacted]"},
        {"a raw % in the secret, echoed raw or escaped", "50%off", "50%off 50%25off",
         "[redacted] [redacted]"},
        {"empty secret changes nothing", "", "anything", "anything"},
    };
    for (const SecretCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(redactSecret(c.text, c.secret), c.redacted);
    }
}

// Every position of a long ambiguous text is a possible start; remembered failures
// keep that linear in practice rather than exponential.
TEST(RedactSecret, AmbiguousTextEnds) {
    const std::string secret(40, '%');
    std::string text;
    // Each "%25%" can be read as two percent signs, so 20 repetitions, or 80 characters, cover the
    // 40 of the secret.
    for (int i = 0; i < 20000; ++i)
        text += "%25%";
    const std::string redacted = redactSecret(text, secret);
    EXPECT_EQ(redacted.find("%%%%"), std::string::npos);
    EXPECT_NE(redacted.find("[redacted]"), std::string::npos);
}

}  // namespace
}  // namespace murla

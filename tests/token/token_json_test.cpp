/*
 * Checks decodeToken and encodeToken, mostly through tables whose rows become separate
 * parameterized tests. Decoding is judged by outcome and record together, because a decode that
 * reports an error may still have set some fields. Encoding is compared byte for byte under a
 * chosen time zone, since the times are written with the local offset. The last test joins the two
 * and requires that an encoded record decodes to the same record.
 */
#include "token/token_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "time_zone.h"
#include "token/instant.h"
#include "token/token_record.h"
#include "token_printers.h"

namespace murla {

namespace {

using test::ScopedTimeZone;

// 2017-06-01T09:30:00.5+08:00 and one hour later.
constexpr Instant kBase{1496280600, 500'000'000};
// 1496284200 - 1496280600 = 3600 seconds after kBase, the lifetime that full() carries.
constexpr Instant kExpiry{1496284200, 500'000'000};

Token full() {
    return Token{"at", 3600, "rt", kBase, kExpiry};
}
// The expected record when nothing but the access token was taken; the other fields keep their
// default values.
Token only(std::string access) {
    return Token{std::move(access), 0, "", {}, {}};
}

enum class Outcome { NoError, Error };

struct DecodeCase {
    const char* name;
    std::string json;
    // What a default Token holds after decoding, also when the outcome is Error.
    Token record;
    Outcome outcome;
};

// Two members without braces, to be pasted into an object. The offsets differ on purpose: 09:30 at
// +08:00 is 01:30 UTC, one hour before 02:30Z. It has to stand above kDecodeCases, which uses it
// while being initialized, and globals in one file are initialized from top to bottom.
const std::string kTimes =
    R"("BaseTime":"2017-06-01T09:30:00.5+08:00","ExpiresTime":"2017-06-01T02:30:00.5Z")";

// Malformed text sets nothing, even after good members. In well-formed text a wrong kind is an
// error that either ends decoding or skips one member. AccessTokenNumberStops keeps "rt" from
// before the number 12 and ignores the lifetime and "late" after it; AccessTokenBoolContinues
// still takes 3600 and "rt" after the bool. A number stops at a text field, while an unusable
// lifetime continues, and a bad time stops. The first column becomes part of the test name, so it
// must be unique and made of letters, digits or underscores.
const DecodeCase kDecodeCases[] = {
    // Whole-text rules: anything but one well-formed JSON text sets nothing.
    {"Empty", "", {}, Outcome::Error},
    {"BlanksOnly", " \n\t ", {}, Outcome::Error},
    {"EmptyObject", "{}", {}, Outcome::NoError},
    {"EmptyArray", "[]", {}, Outcome::Error},
    {"Null", "null", {}, Outcome::NoError},
    {"TopLevelString", R"("access_token")", {}, Outcome::Error},
    {"TopLevelNumber", "42", {}, Outcome::Error},
    {"TopLevelBool", "true", {}, Outcome::Error},
    {"ArrayOfRecordsSetsNothing", R"([{"access_token":"at"}])", {}, Outcome::Error},
    {"CutShort", R"({"access_token":"at","expires_in":36)", {}, Outcome::Error},
    {"CutShortAfterComma", R"({"access_token":"at",)", {}, Outcome::Error},
    {"TrailingGarbage", R"({"access_token":"at"} x)", {}, Outcome::Error},
    {"SecondObject", R"({"access_token":"at"}{})", {}, Outcome::Error},
    {"TrailingComma", R"({"access_token":"at",})", {}, Outcome::Error},
    {"Comment", R"({"access_token":"at"/* c */})", {}, Outcome::Error},
    {"SingleQuotes", R"({'access_token':'at'})", {}, Outcome::Error},
    {"StopThenCutShortSetsNothing",
     R"({"refresh_token":"rt","access_token":1,)",
     {},
     Outcome::Error},
    {"BlanksAround", " \r\n{\"access_token\":\"at\"}\n ", only("at"), Outcome::NoError},
    {"FullRecord", R"({"access_token":"at","expires_in":3600,"refresh_token":"rt",)" + kTimes + "}",
     full(), Outcome::NoError},

    // Keys.
    {"KeysInOtherCase",
     R"({"ACCESS_TOKEN":"at","Expires_In":3600,"REFRESH_token":"rt","basetime":"2017-06-01T01:30:00.5Z","EXPIRESTIME":"2017-06-01T02:30:00.5Z"})",
     full(), Outcome::NoError},
    {"LastMemberWins",
     R"({"access_token":"one","Access_Token":"two","expires_in":1,"expires_in":2})",
     Token{"two", 2, "", {}, {}}, Outcome::NoError},
    {"UnknownMembersWithNestedValuesSkipped",
     R"({"scope":{"a":[1,{"access_token":"inner"}],"expires_in":9},"access_token":"at","x":[{"expires_in":1},[]],"session_key":"k","n":1.5e3,"b":false,"z":null})",
     only("at"), Outcome::NoError},
    {"KeyWithEscapesMatches", R"({"access\u005Ftoken":"at"})", only("at"), Outcome::NoError},
    {"KeyWithOtherLettersIgnored",
     R"({"accesstoken":"x","access_token ":"y"})",
     {},
     Outcome::NoError},

    // Null keeps.
    {"NullKeepsEveryField",
     R"({"access_token":"at","expires_in":3600,"refresh_token":"rt",)" + kTimes +
         R"(,"access_token":null,"expires_in":null,"refresh_token":null,"BaseTime":null,"ExpiresTime":null})",
     full(), Outcome::NoError},

    // Texts.
    {"EscapesDecoded", R"({"access_token":"a\u003cb\"c\\d\n\u00e9"})", only("a<b\"c\\d\n\xC3\xA9"),
     Outcome::NoError},
    {"InvalidUtf8ReadAsReplacementCharacter",
     "{\"access_token\":\"a\xFF"
     "b\"}",
     only("a\xEF\xBF\xBD"
          "b"),
     Outcome::NoError},
    // An unpaired surrogate escape is well-formed JSON; it reads as U+FFFD.
    {"LoneHighSurrogateInUnknownMemberKeepsTheToken",
     R"({"scope":"x\ud800y","access_token":"at","expires_in":3600})", Token{"at", 3600, "", {}, {}},
     Outcome::NoError},
    {"LoneSurrogatesReadAsReplacementCharacter",
     R"({"access_token":"a\uD800b\udc00c\ud800","refresh_token":"\udbff\ud800"})",
     Token{"a\xEF\xBF\xBD"
           "b\xEF\xBF\xBD"
           "c\xEF\xBF\xBD",
           0,
           "\xEF\xBF\xBD\xEF\xBF\xBD",
           {},
           {}},
     Outcome::NoError},
    {"SurrogatePairStillOneCharacter", R"({"access_token":"\ud83d\ude00\\ud800"})",
     only("\xF0\x9F\x98\x80\\ud800"), Outcome::NoError},
    {"LoneSurrogateInAKeyStillSelectsNothing", R"({"access_token\udfff":"x","access_token":"at"})",
     only("at"), Outcome::NoError},
    {"SurrogateTextOutsideStringsIsStillRefused",
     R"({"access_token":"at"}\ud800)",
     {},
     Outcome::Error},
    {"AccessTokenNumberStops",
     R"({"refresh_token":"rt","access_token":12,"expires_in":3600,"refresh_token":"late"})",
     Token{"", 0, "rt", {}, {}}, Outcome::Error},
    {"RefreshTokenNumberStops", R"({"access_token":"at","refresh_token":1.5,"expires_in":3600})",
     only("at"), Outcome::Error},
    {"AccessTokenBoolContinues", R"({"access_token":true,"expires_in":3600,"refresh_token":"rt"})",
     Token{"", 3600, "rt", {}, {}}, Outcome::Error},
    {"AccessTokenObjectContinuesAndIsNotEntered",
     R"({"access_token":{"access_token":"inner"},"refresh_token":"rt"})",
     Token{"", 0, "rt", {}, {}}, Outcome::Error},
    {"RefreshTokenArrayContinues", R"({"refresh_token":["rt"],"access_token":"at"})", only("at"),
     Outcome::Error},

    // Lifetime.
    {"ExpiresInStringContinues",
     R"({"expires_in":"3600","access_token":"at","refresh_token":"rt"})",
     Token{"at", 0, "rt", {}, {}}, Outcome::Error},
    {"ExpiresInFractionContinues", R"({"expires_in":3600.0,"access_token":"at"})", only("at"),
     Outcome::Error},
    {"ExpiresInExponentContinues", R"({"expires_in":1e3,"access_token":"at"})", only("at"),
     Outcome::Error},
    {"ExpiresInCapitalExponentContinues", R"({"expires_in":36E2,"access_token":"at"})", only("at"),
     Outcome::Error},
    {"ExpiresInAboveRangeContinues", R"({"expires_in":9223372036854775808,"access_token":"at"})",
     only("at"), Outcome::Error},
    {"ExpiresInFarAboveRangeContinues",
     R"({"expires_in":123456789012345678901234567890,"access_token":"at"})", only("at"),
     Outcome::Error},
    {"ExpiresInBelowRangeContinues", R"({"expires_in":-9223372036854775809,"access_token":"at"})",
     only("at"), Outcome::Error},
    {"ExpiresInTrueContinues", R"({"access_token":"at","expires_in":true,"refresh_token":"rt"})",
     Token{"at", 0, "rt", {}, {}}, Outcome::Error},
    {"ExpiresInObjectContinues", R"({"expires_in":{"v":1},"access_token":"at"})", only("at"),
     Outcome::Error},
    {"ExpiresInLargest", R"({"expires_in":9223372036854775807})", Token{"", INT64_MAX, "", {}, {}},
     Outcome::NoError},
    {"ExpiresInSmallest", R"({"expires_in":-9223372036854775808})",
     Token{"", INT64_MIN, "", {}, {}}, Outcome::NoError},
    {"ExpiresInNegative", R"({"expires_in":-1})", Token{"", -1, "", {}, {}}, Outcome::NoError},
    {"ExpiresInNegativeZero", R"({"expires_in":5,"expires_in":-0})", {}, Outcome::NoError},

    // Times.
    {"BaseTimeBadTextStops",
     R"({"access_token":"at","expires_in":3600,"refresh_token":"rt","BaseTime":"yesterday","ExpiresTime":"2017-06-01T02:30:00.5Z"})",
     Token{"at", 3600, "rt", {}, {}}, Outcome::Error},
    {"ExpiresTimeLowerCaseTStops",
     R"({"ExpiresTime":"2017-06-01t02:30:00.5Z","access_token":"at"})",
     {},
     Outcome::Error},
    {"BaseTimeNumberStops", R"({"access_token":"at","BaseTime":1496280600,"refresh_token":"rt"})",
     only("at"), Outcome::Error},
    {"BaseTimeBoolStops", R"({"access_token":"at","BaseTime":false,"refresh_token":"rt"})",
     only("at"), Outcome::Error},
    {"ExpiresTimeObjectStops", R"({"access_token":"at","ExpiresTime":{},"refresh_token":"rt"})",
     only("at"), Outcome::Error},
    {"ExpiresTimeArrayStops",
     R"({"access_token":"at","ExpiresTime":["2017-06-01T02:30:00.5Z"],"refresh_token":"rt"})",
     only("at"), Outcome::Error},
    {"WrongKindThenStopKeepsEarlierMembers",
     R"({"expires_in":"x","access_token":"at","BaseTime":"bad","refresh_token":"rt"})", only("at"),
     Outcome::Error},
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, GivesRecordAndOutcome) {
    const DecodeCase& c = GetParam();
    Token record;
    const Result<void> decoded = decodeToken(c.json, record);
    // Compared for failures too, since the fields set before an error are part of the contract.
    EXPECT_EQ(record, c.record);
    // The failure text is read only when there is a failure.
    EXPECT_EQ(!decoded, c.outcome == Outcome::Error) << (decoded ? "" : decoded.failure().text);
    if (!decoded) {
        EXPECT_FALSE(decoded.failure().text.empty());
    }
}

// Names each test after its row, so a failure shows the case and not just an index.
INSTANTIATE_TEST_SUITE_P(TokenJson, DecodeTest, testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenJson, EndOfInputErrorText) {
    // Nothing at all, blanks, an object just opened and one lacking its closing brace: all four
    // end where JSON still needs more, so they share one message.
    for (const char* json : {"", "  ", "{", R"({"access_token":"at")"}) {
        Token record;
        const Result<void> decoded = decodeToken(json, record);
        ASSERT_FALSE(decoded) << json;
        EXPECT_EQ(decoded.failure().text, "unexpected end of JSON input") << json;
    }
}

TEST(TokenJson, DecodingKeepsWhatTheTextDoesNotSet) {
    // Every field differs from its default, so one that was reset instead of kept is noticed.
    const Token start{"old", 7, "old-refresh", kBase, kExpiry};

    Token partial = start;
    // The null leaves the lifetime at 7 and still counts as success; only the access token
    // changes.
    EXPECT_TRUE(decodeToken(R"({"access_token":"new","expires_in":null})", partial).ok());
    EXPECT_EQ(partial, (Token{"new", 7, "old-refresh", kBase, kExpiry}));

    // The result is ignored because the outcomes differ: null decodes without error while the
    // others fail. What they share is that no field may change, not even by the complete member in
    // the first text.
    for (const char* broken : {R"({"access_token":"new")", "[]", R"("new")", "null", "{} {}"}) {
        Token untouched = start;
        (void)decodeToken(broken, untouched);
        EXPECT_EQ(untouched, start) << broken;
    }
}

TEST(TokenJson, DeeplyNestedUnknownMemberIsSkipped) {
    // 500 arrays inside one another, properly closed. The decoder has to get past them and still
    // take the member that follows.
    const std::string nested = std::string(500, '[') + std::string(500, ']');
    Token record;
    EXPECT_TRUE(decodeToken(R"({"deep":)" + nested + R"(,"access_token":"at"})", record).ok());
    EXPECT_EQ(record.AccessToken, "at");
}

struct EncodeCase {
    const char* name;
    // Set for the process while encoding, as the same instant is written differently from zone to
    // zone.
    const char* zone;
    Token record;
    // The exact expected text, including the order of the members and the absence of blanks.
    std::string json;
};

// A fraction loses its trailing zeros, so 500000000 ns is written as .5, and a whole second has no
// fraction. In the New York case the times are 7200 seconds apart but read 01:00 and 04:00,
// because the clocks go forward in between. A default Instant is written as year 1, not 1970. In
// the invalid UTF-8 case the cut-off sequence E2 80 gives two replacement escapes, one for each
// byte.
const EncodeCase kEncodeCases[] = {
    {"UtcWithHalfSecondAndWholeSecond", "UTC", Token{"at", 3600, "rt", kBase, {1496284200, 0}},
     R"({"access_token":"at","expires_in":3600,"refresh_token":"rt","BaseTime":"2017-06-01T01:30:00.5Z","ExpiresTime":"2017-06-01T02:30:00Z"})"},
    {"EightHoursAhead", "Asia/Shanghai", full(),
     R"({"access_token":"at","expires_in":3600,"refresh_token":"rt","BaseTime":"2017-06-01T09:30:00.5+08:00","ExpiresTime":"2017-06-01T10:30:00.5+08:00"})"},
    // 01:00 EST and, two hours later, 04:00 EDT: each time with its own offset.
    {"DaylightSavingChangeBetweenTimes", "America/New_York",
     Token{"at", 7200, "", {1489298400, 0}, {1489305600, 0}},
     R"({"access_token":"at","expires_in":7200,"refresh_token":"","BaseTime":"2017-03-12T01:00:00-05:00","ExpiresTime":"2017-03-12T04:00:00-04:00"})"},
    {"HtmlCharactersEscapedNonAsciiRaw", "UTC", Token{"<a>&\xC3\xA9/", -1, "", {}, {}},
     "{\"access_token\":\"\\u003ca\\u003e\\u0026\xC3\xA9/"
     "\",\"expires_in\":-1,\"refresh_token\":\"\","
     "\"BaseTime\":\"0001-01-01T00:00:00Z\",\"ExpiresTime\":\"0001-01-01T00:00:00Z\"}"},
    {"ControlsQuotesAndLineSeparators", "UTC",
     Token{"\"\\\n\r\t\x01\x1F", 0, "\xE2\x80\xA8\xE2\x80\xA9", {}, {}},
     R"({"access_token":"\"\\\n\r\t\u0001\u001f","expires_in":0,"refresh_token":"\u2028\u2029","BaseTime":"0001-01-01T00:00:00Z","ExpiresTime":"0001-01-01T00:00:00Z"})"},
    {"InvalidUtf8AsReplacementEscape", "UTC",
     Token{"a\xFF"
           "b\xE2\x80",
           0,
           "",
           {},
           {}},
     R"({"access_token":"a\ufffdb\ufffd\ufffd","expires_in":0,"refresh_token":"","BaseTime":"0001-01-01T00:00:00Z","ExpiresTime":"0001-01-01T00:00:00Z"})"},
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) {
    const EncodeCase& c = GetParam();
    // Named so that it lasts until the end of the test; an unnamed temporary would be gone before
    // encodeToken runs.
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(encodeToken(c.record), c.json);
}

// Can share the TokenJson prefix with the decoding tests because the class name is part of the
// full test name.
INSTANTIATE_TEST_SUITE_P(TokenJson, EncodeTest, testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TokenJson, EncodedRecordDecodesToTheSameRecord) {
    // A default record, an ordinary one and one of extremes: characters that need escaping, the
    // smallest lifetime, a time before 1970 with a fraction, and a last nanosecond that would be
    // lost by rounding.
    const Token records[] = {
        {},
        full(),
        Token{"a\"b\\c<d>&e\xC3\xA9\xE2\x80\xA8\n",
              INT64_MIN,
              "\x01",
              {-1, 1},
              {253402300799, 999'999'999}},
    };
    // The zones give different offsets in the text, yet the decoded instants must be equal in all
    // of them.
    for (const char* name : {"UTC", "Asia/Shanghai", "America/New_York"}) {
        ScopedTimeZone zone(name);
        for (const Token& original : records) {
            // A new record each time, since decoding keeps fields that the text does not set and
            // old values could hide a missing member.
            Token decoded;
            EXPECT_TRUE(decodeToken(encodeToken(original), decoded).ok()) << name;
            EXPECT_EQ(decoded, original) << name;
        }
    }
}

}  // namespace
}  // namespace murla

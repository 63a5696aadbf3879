// JSON values as answers write them.

#include "server/http/json_answer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>

namespace murla {
namespace {

TEST(JsonValues, RecordsMapsAndScalars) {
    std::string out;
    const JsonMember record[] = {
        {"Token", "t<b>&\"\n"}, {"ExpiresTime", std::int64_t{-62135596800}}, {"A", 0}};
    appendJson(out, std::span<const JsonMember>(record));
    EXPECT_EQ(out, R"({"Token":"t\u003cb\u003e\u0026\"\n","ExpiresTime":-62135596800,"A":0})");
    out.clear();
    // Map keys come out in byte order, capitals before small letters and é last, unescaped.
    appendJson(out, std::map<std::string, std::string>{
                        {"b", "2"}, {"\xc3\xa9", "3"}, {"B", "1"}, {"a", "0"}});
    EXPECT_EQ(out, "{\"B\":\"1\",\"a\":\"0\",\"b\":\"2\",\"\xc3\xa9\":\"3\"}");
    out.clear();
    appendJson(out, std::span<const JsonMember>());
    EXPECT_EQ(out, "{}");
    out.clear();
    // The smallest value has no positive counterpart in 64 bits, so negating it first would
    // overflow.
    appendJson(out, std::int64_t{INT64_MIN});
    EXPECT_EQ(out, "-9223372036854775808");
}

}  // namespace
}  // namespace murla

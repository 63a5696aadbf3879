// Request paths: their escapes in and out, and the trailing-slash variant.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "server/http/redirect.h"
#include "server/http/request_target.h"
#include "server/http/router.h"

namespace murla {
namespace {

TEST(Paths, PercentDecoding) {
    std::string out;
    // An escaped slash becomes a plain one, and hex digits count in either case.
    EXPECT_TRUE(percentDecode("/a%20b%2Fc%e2%82%ac", out));
    EXPECT_EQ(out, "/a b/c\u20ac");
    // A lone percent sign, one digit short, no hex digits, and a bad second digit.
    for (const std::string_view bad : {"/%", "/%2", "/%zz", "/%2g"}) {
        EXPECT_FALSE(percentDecode(bad, out)) << bad;
    }
}

TEST(Paths, EscapingForLocationAndHtml) {
    std::string out;
    // A raw ? or # would end the path within a URL, so both are escaped, as is % itself; slashes
    // stay.
    appendPathEscaped(out, "/a b/%/\u20ac/x?y#z/@:;=,+&$!'()*~");
    EXPECT_EQ(out, "/a%20b/%25/%E2%82%AC/x%3Fy%23z/@:;=,+&$!'()*~");
    out.clear();
    appendHtmlEscaped(out, "/a?b=1&c=<\"'>");
    EXPECT_EQ(out, "/a?b=1&amp;c=&lt;&#34;&#39;&gt;");
}

// Exactly one trailing slash is taken off or added, even for the root.
TEST(Paths, SlashVariant) {
    EXPECT_EQ(slashVariant("/api/token/"), "/api/token");
    EXPECT_EQ(slashVariant("/api/token"), "/api/token/");
    EXPECT_EQ(slashVariant("//"), "/");
    EXPECT_EQ(slashVariant("/"), "//");
}

}  // namespace
}  // namespace murla

// The two pure pieces of a token request: the form body and the choice of proxy.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "token/form.h"
#include "token/proxy.h"

namespace murla {
namespace {

// The cases pair raw bytes with the form text they must become. Escaping works byte by byte, so
// the two bytes C3 A9 of one character give two escapes, %C3%A9. The last case passes a length of
// 4 to std::string because the text starts with a zero byte, where a plain C string would end.
TEST(FormEscape, EscapesEverythingButTheUnreservedSet) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"letters and digits stand", "AZaz09", "AZaz09"},
        {"the four unreserved marks stand", "-._~", "-._~"},
        {"blank becomes plus", "a b", "a+b"},
        {"slash", "a/b", "a%2Fb"},
        {"plus sign", "a+b", "a%2Bb"},
        {"each byte of a multi-byte character", "\xC3\xA9", "%C3%A9"},
        {"reserved and other marks", "&=%?#:@!*'()", "%26%3D%25%3F%23%3A%40%21%2A%27%28%29"},
        {"control and high bytes, uppercase hex", std::string("\x00\x1f\x7f\xff", 4),
         "%00%1F%7F%FF"},
    };
    for (const Case& c : cases) {
        // EXPECT lets the loop go on after a failure, and the streamed name tells which row it
        // was.
        EXPECT_EQ(formEscape(c.text), c.escaped) << c.name;
    }
}

TEST(EncodeForm, JoinsEscapedPairsInTheGivenOrder) {
    const FormField fields[] = {{"client_id", "id one"},
                                {"client_secret", "s/+\xC3\xA9"},
                                {"grant_type", "client_credentials"}};
    EXPECT_EQ(encodeForm(fields),
              "client_id=id+one&client_secret=s%2F%2B%C3%A9&grant_type=client_credentials");

    // Key and value are escaped before "=" and "&" are put between them. The "&" in "c&d"
    // therefore turns into %26 and cannot be read as the start of a second pair.
    const FormField escapedKey[] = {{"a b", "c&d"}};
    EXPECT_EQ(encodeForm(escapedKey), "a+b=c%26d");
    // No fields must give an empty body, without a stray "=" or "&".
    EXPECT_EQ(encodeForm({}), "");
}

using Environment = std::map<std::string, std::string>;

// Runs chooseProxy against a map in place of the process environment, so the variables of the
// machine that runs the tests cannot change a result. The port is fixed at 443.
std::string proxyFor(const Environment& environment, std::string_view host = "aip.baidubce.com") {
    return chooseProxy(host, 443, [&](const char* name) {
        const auto found = environment.find(name);
        // An unset name comes back as an empty string, so chooseProxy sees no difference between a
        // variable that is unset and one that is empty.
        return found == environment.end() ? std::string() : found->second;
    });
}

TEST(ChooseProxy, PicksTheVariableByPrecedence) {
    struct Case {
        const char* name;
        Environment environment;
        std::string proxy;
    };
    const Case cases[] = {
        {"nothing set: direct", {}, ""},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://a:1"}}, "http://a:1"},
        {"https_proxy", {{"https_proxy", "http://b:2"}}, "http://b:2"},
        {"upper case before lower case",
         {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}},
         "http://a:1"},
        {"an empty upper-case value falls through to lower case",
         {{"HTTPS_PROXY", ""}, {"https_proxy", "http://b:2"}},
         "http://b:2"},
        {"HTTP_PROXY when no https variable is set", {{"HTTP_PROXY", "http://c:3"}}, "http://c:3"},
        {"http_proxy", {{"http_proxy", "http://d:4"}}, "http://d:4"},
        {"an https variable beats the http ones",
         {{"http_proxy", "http://d:4"},
          {"HTTP_PROXY", "http://c:3"},
          {"https_proxy", "http://b:2"}},
         "http://b:2"},
        {"ALL_PROXY is not one of them",
         {{"ALL_PROXY", "http://e:5"}, {"all_proxy", "http://e:5"}},
         ""},
        {"a value without a scheme is an http proxy",
         {{"HTTPS_PROXY", "127.0.0.1:3128"}},
         "http://127.0.0.1:3128"},
        {"another scheme is kept",
         {{"HTTPS_PROXY", "socks5://127.0.0.1:1080"}},
         "socks5://127.0.0.1:1080"},
        {"credentials are kept",
         {{"HTTPS_PROXY", "http://u:p@127.0.0.1:3128"}},
         "http://u:p@127.0.0.1:3128"},
        {"NO_PROXY naming the host: direct",
         {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "aip.baidubce.com"}},
         ""},
        {"no_proxy when NO_PROXY is unset",
         {{"HTTPS_PROXY", "http://a:1"}, {"no_proxy", "baidubce.com"}},
         ""},
        {"NO_PROXY before no_proxy",
         {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "*"}},
         "http://a:1"},
        {"NO_PROXY naming another host",
         {{"HTTP_PROXY", "http://c:3"}, {"NO_PROXY", "example.com"}},
         "http://c:3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(proxyFor(c.environment), c.proxy) << c.name;
    }
}

TEST(ExemptFromProxy, MatchesNamesDomainsPortsAndTheWildcard) {
    struct Case {
        const char* list;
        bool exempt;
    };
    const Case cases[] = {
        {"", false},
        {"*", true},
        {" * ", true},
        {"aip.baidubce.com", true},
        {"AIP.BaiduBCE.com", true},
        {"baidubce.com", true},   // a parent domain covers its subdomains
        {".baidubce.com", true},  // subdomains only, and aip. is one
        {"*.baidubce.com", true},
        {".aip.baidubce.com", false},  // subdomains only: not the host itself
        {"idubce.com", false},         // a suffix that is not a whole label
        {"aip.baidubce.com.cn", false},
        {"aip.baidubce.com:443", true},
        {"aip.baidubce.com:80", false},
        {"localhost, 127.0.0.1 ,aip.baidubce.com", true},
        {"localhost,,127.0.0.0/8", false},
        {"::1,[::1]:443", false},
        {"*example.com", false},
    };
    for (const Case& c : cases) {
        // The quotes in the message make an empty list or outer blanks visible.
        EXPECT_EQ(exemptFromProxy(c.list, "aip.baidubce.com", 443), c.exempt)
            << '"' << c.list << '"';
    }
}

}  // namespace
}  // namespace murla

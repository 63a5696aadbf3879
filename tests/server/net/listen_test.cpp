// Listening addresses as given.

#include "server/net/listen.h"

#include <gtest/gtest.h>

#include <string_view>

namespace murla {
namespace {

// One row of the table: a port of 0 or more means the address must parse into that host and port,
// while -1 means it must fail.
struct AddressCase {
    std::string_view address;
    // Read according to port: the expected host on success, the whole failure text otherwise. An
    // empty host belongs to an address that gives only a port, such as ":8080".
    std::string_view hostOrFailure;
    int port;  // -1: a failure
};

TEST(ListenAddress, PortIsDecimalOrServiceNameTakenUnchanged) {
    const AddressCase cases[] = {
        {":8080", "", 8080},
        {":0", "", 0},
        {":65535", "", 65535},
        {":0081", "", 81},
        {"127.0.0.1:81", "127.0.0.1", 81},
        {"[::1]:81", "::1", 81},
        {":65536", "listen tcp :65536: invalid port", -1},
        {":99999", "listen tcp :99999: invalid port", -1},
        {": 81", "listen tcp : 81: invalid port", -1},
        {":81 ", "listen tcp :81 : invalid port", -1},
        {":-1", "listen tcp :-1: unknown port", -1},
        {":", "listen tcp :: invalid port", -1},
        {":no-such-service-here", "listen tcp :no-such-service-here: unknown port", -1},
        {":1.2.3.4:80", "listen tcp :1.2.3.4:80: invalid port", -1},
        {"8080", "listen tcp 8080: missing port in address", -1},
        {"localhost:80", "localhost", 80},
        {"localhost.:80", "listen tcp localhost.:80: invalid host (an IP address is needed)", -1},
    };
    for (const AddressCase& c : cases) {
        const auto parsed = parseListenAddress(c.address);
        // Zero is a success, so the test is on the sign: ":0" must give port 0, whereas ":65536"
        // is one past the highest port and must give its message.
        if (c.port < 0) {
            ASSERT_FALSE(parsed.ok()) << c.address;
            EXPECT_EQ(parsed.failure().text, c.hostOrFailure);
        } else {
            ASSERT_TRUE(parsed.ok()) << c.address << ": " << parsed.failure().text;
            EXPECT_EQ(parsed.value().host, c.hostOrFailure) << c.address;
            EXPECT_EQ(parsed.value().port, c.port) << c.address;
        }
    }
}

TEST(ListenAddress, ServiceNamesFromTheServicesDatabase) {
    // Without the database ":http" would fail for a reason that lies outside the parser, so the
    // test is skipped there instead of failing.
    if (::access("/etc/services", R_OK) != 0) {
        GTEST_SKIP() << "no services database";
    }
    const auto parsed = parseListenAddress(":http");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value().port, 80);
}

}  // namespace
}  // namespace murla

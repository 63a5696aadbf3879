// Listeners: at an address, on both loopback addresses for localhost, on passed sockets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "raw_http.h"
#include "server/net/listen.h"
#include "server/net/listener.h"

namespace murla::test {
namespace {

TEST(Listening, APortInUseFails) {
    // Port 0 lets the system pick a free port, so the test depends on no fixed number; the picked
    // one is read back from first.port to build the address that must collide.
    Listener first = listen("127.0.0.1:0");
    ASSERT_TRUE(first.state) << first.failure;
    const std::string taken = "127.0.0.1:" + std::to_string(first.port);
    Listener second = listen(taken);
    EXPECT_FALSE(second.state);
    EXPECT_FALSE(second.addressUnreadable);
    EXPECT_EQ(second.failure, "listen tcp " + taken + ": bind: Address already in use");
}

// A host with a colon gets brackets, so that the colon before the port stays distinguishable; one
// that already has them, "[::1]", must not get a second pair, and a zone such as "%lo" stays
// inside.
TEST(Listening, HostAndPortAreJoinedWithBracketsForIpv6) {
    struct Case {
        std::string_view host;
        std::string_view joined;
    };
    const Case kCases[] = {
        {"127.0.0.1", "127.0.0.1:8080"}, {"::1", "[::1]:8080"},
        {"[::1]", "[::1]:8080"},         {"fe80::1%lo", "[fe80::1%lo]:8080"},
        {"localhost", "localhost:8080"},
    };
    for (const Case& row : kCases) {
        EXPECT_EQ(joinHostPort(row.host, "8080"), row.joined) << row.host;
    }
}

TEST(Listening, LocalhostIsBothLoopbackAddressesOnOnePort) {
    // localhost is both loopback addresses, on the one port the system picked.
    Listener local = listen("localhost:0");
    ASSERT_TRUE(local.state) << local.failure;
    EXPECT_FALSE(local.addressUnreadable);
    const std::string port = std::to_string(local.port);
    const std::string addresses = listeningAddresses(local);
    EXPECT_TRUE(addresses == "127.0.0.1:" + port ||
                addresses == "127.0.0.1:" + port + ", [::1]:" + port)
        << addresses;
    // A port that cannot be had is no malformed address.
    Listener taken = listen("localhost:" + port);
    EXPECT_FALSE(taken.state);
    EXPECT_FALSE(taken.addressUnreadable);
    EXPECT_EQ(taken.failure, "listen tcp localhost:" + port + ": bind: Address already in use");

    Listener loopback = listen(joinHostPort("127.0.0.1", "0"));
    ASSERT_TRUE(loopback.state) << loopback.failure;
    EXPECT_EQ(listeningAddresses(loopback), "127.0.0.1:" + std::to_string(loopback.port));
    Listener v6 = listen(joinHostPort("::1", "0"));
    // A machine without IPv6 cannot bind ::1, so a failed listener here is accepted and the text
    // is compared only when there is one.
    if (v6.state) {
        EXPECT_EQ(listeningAddresses(v6), "[::1]:" + std::to_string(v6.port));
    }
}

TEST(Listening, PassedDescriptorThatIsNoListeningSocketFails) {
    Pipe pipe;
    const int notASocket[] = {pipe.writeEnd};
    Listener fromPipe = listenOn(notASocket);
    EXPECT_FALSE(fromPipe.state);
    EXPECT_EQ(fromPipe.failure, "socket activation: descriptor " + std::to_string(pipe.writeEnd) +
                                    " is not a listening stream socket");

    // The descriptor is a stream socket this time and only listen() was never called on it, so the
    // refusal has to come from its state and not from its kind.
    const int unbound = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int notListening[] = {unbound};
    EXPECT_FALSE(listenOn(notListening).state);
    ::close(unbound);
    EXPECT_EQ(listenOn({}).failure, "socket activation: no socket passed");
}

}  // namespace
}  // namespace murla::test

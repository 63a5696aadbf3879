/*
 * Checks two ways to join mixed arguments into one log text: joinPlain puts a blank only where
 * neither neighbour is text, while joinSpaced puts one between every two.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "logging/logging.h"

namespace murla::logging {
namespace {

struct Port {
    int number;
};

// Lets the joining print a type of the test's own, which then counts as a non-text.
std::ostream& operator<<(std::ostream& out, const Port& port) {
    return out << "port " << port.number;
}

TEST(PlainJoining, BlankOnlyBetweenTwoNonTexts) {
    const char* nullText = nullptr;
    EXPECT_EQ(detail::joinPlain(), "");
    EXPECT_EQ(detail::joinPlain("Fetch failed", std::string(": timeout")), "Fetch failed: timeout");
    EXPECT_EQ(detail::joinPlain(1, 2, 3), "1 2 3");
    EXPECT_EQ(detail::joinPlain("n=", 5, 6, "!"), "n=5 6!");
    // The char counts as text, so no blank stands beside it.
    EXPECT_EQ(detail::joinPlain(true, 'x', 2.5), "truex2.5");
    EXPECT_EQ(detail::joinPlain(-7, 18446744073709551615ULL), "-7 18446744073709551615");
    EXPECT_EQ(detail::joinPlain(Port{80}, Port{443}), "port 80 port 443");
    // A null pointer adds nothing.
    EXPECT_EQ(detail::joinPlain(nullText, 1), "1");
}

TEST(SpacedJoining, BlankBetweenEveryTwoAndNoLineEndAdded) {
    EXPECT_EQ(detail::joinSpaced(), "");
    EXPECT_EQ(detail::joinSpaced("Fetch failed", "timeout"), "Fetch failed timeout");
    EXPECT_EQ(detail::joinSpaced("status", 500, "body\n"), "status 500 body\n");
    EXPECT_EQ(detail::joinSpaced(0.25f, false), "0.25 false");
}

}  // namespace
}  // namespace murla::logging

// What of the service's text reaches the screen: controls replaced, keys
// hidden wherever they occur.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "shown.h"

namespace {

struct printable_case {
    const char *what;
    std::string text;
    std::string shown;
};

void PrintTo(const printable_case &row, std::ostream *out)
{
    *out << row.what;
}

class printable_text : public ::testing::TestWithParam<printable_case> {};

TEST_P(printable_text, replaces_controls_keeps_characters)
{
    SCOPED_TRACE(GetParam().what);
    EXPECT_EQ(printable(GetParam().text, true), GetParam().shown);
}

// The edges of the C1 range (U+0080 to U+009F, two bytes each in UTF-8)
// and the characters just outside it.
INSTANTIATE_TEST_SUITE_P(c1_edges, printable_text, ::testing::Values(
    printable_case{"U+0080, the first C1 control", "a\xC2\x80z", "a?z"},
    printable_case{"U+009B, the one-byte CSI", "a\xC2\x9B" "31mz", "a?31mz"},
    printable_case{"U+009F, the last C1 control", "a\xC2\x9Fz", "a?z"},
    printable_case{"U+00A0, the first character after them", "a\xC2\xA0z", "a\xC2\xA0z"},
    printable_case{"U+007F DEL", "a\x7Fz", "a?z"},
    printable_case{"U+007E, the last before DEL", "a~z", "a~z"},
    printable_case{"U+0085 next line between layout kept", "\t\xC2\x85\n", "\t?\n"}));

// Sequences that are not UTF-8 though they look like it: each of their
// bytes shown as ?, so that no decoder can read a control into them.
INSTANTIATE_TEST_SUITE_P(not_utf8, printable_text, ::testing::Values(
    printable_case{"an overlong three-byte slash", "a\xE0\x80\xAFz", "a???z"},
    printable_case{"an overlong three-byte ESC", "a\xE0\x80\x9Bz", "a???z"},
    printable_case{"the lowest real three-byte character", "a\xE0\xA0\x80z", "a\xE0\xA0\x80z"},
    printable_case{"an overlong two-byte NUL", "a\xC0\x80z", "a??z"},
    printable_case{"a surrogate", "a\xED\xA0\x80z", "a???z"}));

// Where one key holds the other, the longer goes first: no piece of it is
// left beside the shorter one's ***.
TEST(without_keys, a_key_inside_the_other_leaves_no_piece_shown)
{
    EXPECT_EQ(without_keys("secret xxIDxx here", keys{"ID", "xxIDxx"}), "secret *** here");
    EXPECT_EQ(without_keys("id xxSKxx, secret SK", keys{"xxSKxx", "SK"}), "id ***, secret ***");
}

TEST(without_keys, a_secret_twice_is_hidden_both_times)
{
    const keys k{"CLIENT-ID", "S3cr3t-KEY"};
    EXPECT_EQ(without_keys("S3cr3t-KEYS3cr3t-KEY", k), "******");
    EXPECT_EQ(without_keys("a S3cr3t-KEY b S3cr3t-KEY c", k), "a *** b *** c");
    EXPECT_EQ(without_keys("S3cr3t-KEY and CLIENT-ID, then CLIENT-ID S3cr3t-KEY", k),
              "*** and ***, then *** ***");
}

} // namespace

// What of the service's text reaches the screen: controls replaced, keys
// hidden wherever they occur.
#include <ostream>
#include <string>
#include <vector>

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

// The characters that draw nothing, at the edges of their ranges in the
// table made from the Unicode data, beside the visible ones next to them.
INSTANTIATE_TEST_SUITE_P(invisible_edges, printable_text, ::testing::Values(
    printable_case{"U+00AD soft hyphen", "a\u00ADz", "a?z"},
    printable_case{"U+00AC and U+00AE around it, visible", "\u00AC\u00AE", "\u00AC\u00AE"},
    printable_case{"U+034F combining grapheme joiner", "a\u034Fz", "a?z"},
    printable_case{"U+115F and U+1160, the Hangul choseong and jungseong fillers", "\u115F\u1160", "??"},
    printable_case{"U+115E and U+1161 around them, visible", "\u115E\u1161", "\u115E\u1161"},
    printable_case{"U+17B4 and U+17B5, Khmer inherent vowels", "\u17B4\u17B5", "??"},
    printable_case{"U+180B to U+180F, Mongolian selectors and U+180E", "\u180B\u180D\u180E\u180F", "????"},
    printable_case{"U+3164 Hangul filler, U+3165 visible", "\u3164\u3165", "?\u3165"},
    printable_case{"U+FFA0 halfwidth Hangul filler, U+FFA1 visible", "\uFFA0\uFFA1", "?\uFFA1"},
    printable_case{"U+FE00 and U+FE0F, the variation selectors' ends", "\uFE00\uFE0F", "??"},
    printable_case{"U+FE10 after them, visible", "\uFE10", "\uFE10"},
    printable_case{"U+E0100 and U+E01EF, the supplementary selectors", "\U000E0100\U000E01EF", "??"},
    printable_case{"U+E0000 and U+E0FFF, the ends of the last range", "\U000E0000\U000E0FFF", "??"},
    printable_case{"U+F0000 after it, visible (private use)", "\U000F0000", "\U000F0000"},
    printable_case{"U+1D173 musical symbol begin beam", "\U0001D173", "?"},
    printable_case{"U+2029 paragraph separator", "\u2029", "?"},
    printable_case{"U+FFFB interlinear annotation terminator", "\uFFFB", "?"},
    printable_case{"U+FFFC after it, visible", "\uFFFC", "\uFFFC"}));

// A stream shown piece by piece, as the utility's words come through a
// pipe: a character cut between two pieces is judged whole.
TEST(shown_stream, a_character_cut_between_pieces_is_judged_whole)
{
    struct {
        const char *what;
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {"U+202E cut after its first byte", {"a\xE2", "\x80\xAEz"}, "a?z"},
        {"U+202E cut after its second byte", {"a\xE2\x80", "\xAEz"}, "a?z"},
        {"U+202E one byte a piece", {"\xE2", "\x80", "\xAE", "\n"}, "?\n"},
        {"U+00E9 cut in two stays itself", {"caf\xC3", "\xA9\n"}, "caf\u00E9\n"},
        {"U+1F600 cut after three bytes", {"\xF0\x9F\x98", "\x80"}, "\U0001F600"},
        {"ESC split from its sequence", {"x\x1B", "[2J"}, "x?[2J"},
        {"a cut character left at the end", {"ab\xE2\x80"}, "ab??"},
        {"a stray continuation byte is not held", {"a\x80", "b"}, "a?b"},
        {"an invalid lead byte is not held", {"a\xFF", "b"}, "a?b"},
        {"line feeds and tabs pass", {"base64: a\tb\n", "next\n"}, "base64: a\tb\nnext\n"},
    };
    for (const auto &c : cases) {
        shown_stream stream;
        std::string shown;
        for (const std::string &piece : c.pieces)
            shown += stream.next(piece);
        shown += stream.end();
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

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

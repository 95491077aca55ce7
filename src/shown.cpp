// Filtering text before it is shown: no control sequence or invisible
// character reaches the terminal, no key reaches the screen.
#include "shown.h"

#include <algorithm>
#include <iterator>

#include "invisible_table.h"

namespace {

// The length of the UTF-8 sequence at the start of TEXT, or 0 when it is
// not a valid one (a stray or overlong byte, a surrogate, past U+10FFFF).
std::size_t utf8_sequence(std::string_view text)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
        (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F))
        return 0;
    return length;
}

// The code point of the valid UTF-8 sequence of LENGTH bytes at TEXT's start.
char32_t code_point(std::string_view text, std::size_t length)
{
    static const unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = static_cast<unsigned char>(text[0]) & lead_bits[length];
    for (std::size_t i = 1; i < length; ++i)
        point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return point;
}

// Characters that draw nothing yet change what a terminal shows or hide
// a difference: the direction marks, embeddings, overrides and isolates
// that can show a text in another order than it has, the zero-width ones,
// the byte-order mark, the line and paragraph separators, the variation
// selectors, the Hangul fillers and every other default-ignorable one
// (invisible_table.h, made from the Unicode data).
bool is_invisible(char32_t c)
{
    const auto *end = std::end(invisible_ranges);
    const auto *range = std::lower_bound(std::begin(invisible_ranges), end, c,
                                         [](const char32_t (&r)[2], char32_t point) { return r[1] < point; });
    return range != end && (*range)[0] <= c;
}

} // namespace

void hide(std::string &text, std::string_view what)
{
    if (what.empty())
        return;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 3))
        text.replace(at, what.size(), "***");
}

std::size_t next_character(std::string_view text, bool keep_layout, bool *hidden)
{
    std::size_t length = utf8_sequence(text);
    unsigned char lead = static_cast<unsigned char>(text[0]);
    bool layout = keep_layout && (lead == '\n' || lead == '\t');
    *hidden = length == 0 || (lead < 0x20 && !layout) || lead == 0x7F ||
              (length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) ||
              (length > 1 && is_invisible(code_point(text, length)));
    return length == 0 ? 1 : length;
}

std::string printable(std::string_view text, bool keep_layout, std::size_t limit)
{
    std::string shown;
    while (!text.empty()) {
        bool hidden;
        std::size_t length = next_character(text, keep_layout, &hidden);
        std::string_view character = hidden ? std::string_view("?") : text.substr(0, length);
        if (limit != std::string_view::npos && shown.size() + character.size() > limit) {
            shown += "...";
            break;
        }
        shown += character;
        text.remove_prefix(length);
    }
    return shown;
}

namespace {

// How many bytes at TEXT's end begin a UTF-8 sequence that the text cuts
// short: 0 when it ends whole.
std::size_t cut_at_end(std::string_view text)
{
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
        return c <= 0xF4 && length > back ? back : 0;
    }
    return 0;
}

} // namespace

std::string shown_stream::next(std::string_view piece)
{
    std::string text = cut_ + std::string(piece);
    std::size_t cut = cut_at_end(text);
    cut_ = text.substr(text.size() - cut);
    text.resize(text.size() - cut);
    return printable(text, true);
}

std::string shown_stream::end()
{
    std::string left = printable(cut_, true);
    cut_.clear();
    return left;
}

std::string without_keys(std::string_view text, const keys &keys)
{
    std::string shown(text);
    if (keys.SK.empty() || shown.find(keys.SK) == std::string::npos)
        return shown;
    // The longer first, so that one key inside the other cannot leave a
    // piece of it behind.
    bool secret_first = keys.SK.size() >= keys.AK.size();
    hide(shown, secret_first ? keys.SK : keys.AK);
    hide(shown, secret_first ? keys.AK : keys.SK);
    return shown;
}

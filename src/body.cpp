// The face-match request body: the layout cJSON prints, the side files'
// texts escaped into it as the transfer asks for them.
#include "body.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "output.h"

namespace {

// The body's layout around the two texts: cJSON's formatted print of
// [{"image": TEXT1, "image_type": "BASE64"}, {"image": TEXT2, ...}].
constexpr std::string_view body_start = "[{\n\t\t\"image\":\t\"";
constexpr std::string_view body_between = "\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}, {\n\t\t\"image\":\t\"";
constexpr std::string_view body_end = "\",\n\t\t\"image_type\":\t\"BASE64\"\n\t}]";

// The body's parts in order: the layout at even numbers, the texts of the
// first and second image at 1 and 3.
constexpr std::string_view layout[] = {body_start, {}, body_between, {}, body_end};
constexpr int parts = 5;

constexpr std::size_t piece_size = 64 * 1024;

bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// What stands in a JSON string, as cJSON writes it, for C, a character
// that needs_escape.
std::string_view escape_of(unsigned char c, char (&spelled)[7])
{
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default:
        break;
    }
    static const char hex[] = "0123456789abcdef";
    spelled[0] = '\\';
    spelled[1] = 'u';
    spelled[2] = '0';
    spelled[3] = '0';
    spelled[4] = hex[c >> 4];
    spelled[5] = hex[c & 0xf];
    return {spelled, 6};
}

// How many bytes at the start of TEXT stand for themselves in a JSON
// string. Eight at a time: Base64 text is long runs of plain characters
// between line breaks.
std::size_t plain_prefix(std::string_view text)
{
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        bool control = ((word - ones * 0x20) & ~word & highs) != 0;
        if (control || has_zero_byte(word ^ (ones * '"')) || has_zero_byte(word ^ (ones * '\\')))
            break;
    }
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

// Walks TEXT as it is escaped in a JSON string: PLAIN(run) for each run
// that stands for itself, ESCAPED(spelling) for each character that does not.
template <typename Plain, typename Escaped>
void walk_escaped(std::string_view text, Plain plain, Escaped escaped)
{
    char spelled[7];
    while (!text.empty()) {
        std::size_t run = plain_prefix(text);
        plain(text.substr(0, run));
        if (run == text.size())
            break;
        escaped(escape_of(static_cast<unsigned char>(text[run]), spelled));
        text.remove_prefix(run + 1);
    }
}

std::uint64_t json_escaped_length(std::string_view text)
{
    std::uint64_t length = 0;
    walk_escaped(text, [&](std::string_view run) { length += run.size(); },
                 [&](std::string_view spelling) { length += spelling.size(); });
    return length;
}

void append_json_escaped(std::string &out, std::string_view text)
{
    walk_escaped(text, [&](std::string_view run) { out += run; },
                 [&](std::string_view spelling) { out += spelling; });
}

bool is_text(int part)
{
    return part == 1 || part == 3;
}

} // namespace

faceMatch_body::faceMatch_body(const side_file &image1, const side_file &image2)
    : images_{&image1, &image2}, piece_(new char[piece_size])
{
    for (std::string_view part : layout)
        length_ += part.size();
    for (int i = 0; i < 2; ++i) {
        std::uint64_t &escaped = escaped_length_[i];
        readable_[i] = images_[i]->read([&](std::string_view piece) { escaped += json_escaped_length(piece); });
        if (!readable_[i])
            escaped = 0;
        length_ += escaped;
    }
    pending_.reserve(piece_size * 6);
}

void faceMatch_body::rewind()
{
    part_ = 0;
    offset_ = 0;
    escaped_ = 0;
    pending_.clear();
    pending_at_ = 0;
}

// Refills pending_ with the next piece of the current text, escaped, or
// moves on to the next part at the text's end. False after a read error
// or when the text is no longer the one the body was sized for (its length
// went out before the body).
bool faceMatch_body::next_piece()
{
    pending_.clear();
    pending_at_ = 0;
    const int image = part_ / 2;
    long n = readable_[image] ? images_[image]->read_text(offset_, piece_.get(), piece_size) : 0;
    if (n < 0)
        return false;
    append_json_escaped(pending_, std::string_view(piece_.get(), static_cast<std::size_t>(n)));
    offset_ += static_cast<std::uint64_t>(n);
    escaped_ += pending_.size();
    if (escaped_ > escaped_length_[image] || (n == 0 && escaped_ != escaped_length_[image])) {
        report(images_[image]->name(), "changed while being sent");
        return false;
    }
    if (n == 0) {
        ++part_;
        offset_ = 0;
        escaped_ = 0;
    }
    return true;
}

long faceMatch_body::read(char *buffer, std::size_t size)
{
    std::size_t n = 0;
    while (n < size && part_ < parts) {
        if (pending_at_ < pending_.size()) {
            std::size_t take = std::min(size - n, pending_.size() - pending_at_);
            std::memcpy(buffer + n, pending_.data() + pending_at_, take);
            pending_at_ += take;
            n += take;
        } else if (is_text(part_)) {
            if (!next_piece())
                return -1;
        } else {
            std::string_view rest = layout[part_].substr(offset_);
            std::size_t take = std::min(size - n, rest.size());
            std::memcpy(buffer + n, rest.data(), take);
            n += take;
            offset_ += take;
            if (offset_ == layout[part_].size()) {
                ++part_;
                offset_ = 0;
            }
        }
    }
    return static_cast<long>(n);
}

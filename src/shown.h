// What of the service's own text may reach the user's screen.
#ifndef FACEMATCH_SHOWN_H
#define FACEMATCH_SHOWN_H

#include <cstddef>
#include <string>
#include <string_view>

// The program's keys, never to be shown even when the service repeats them.
struct keys {
    std::string_view AK;
    std::string_view SK;
};

// The length of the character at the start of TEXT (not empty), and in
// *HIDDEN whether it must not reach a terminal as it is: a control
// character (C0, DEL and C1; line feeds and tabs pass when KEEP_LAYOUT), an
// invisible character (every Unicode Default_Ignorable_Code_Point: the
// direction controls, zero-width characters, the byte-order mark, the
// variation selectors, the Hangul fillers; and the line and paragraph
// separators), or a byte that is not valid UTF-8 (of length 1).
std::size_t next_character(std::string_view text, bool keep_layout, bool *hidden);

// TEXT as it may safely reach a terminal: every character next_character
// hides replaced by "?"; cut at LIMIT bytes, with "...".
std::string printable(std::string_view text, bool keep_layout,
                      std::size_t limit = std::string_view::npos);

// A stream of text shown piece by piece as printable shows it with its
// layout kept: a character cut between two pieces is judged whole.
class shown_stream {
public:
    // What of PIECE may be shown now; a character cut at its end waits
    // for the next piece.
    std::string next(std::string_view piece);
    // At the stream's end: a character left cut is shown as "?".
    std::string end();

private:
    std::string cut_;
};

// Replaces every occurrence of WHAT (when not empty) in TEXT by "***".
void hide(std::string &text, std::string_view what);

// TEXT with every occurrence of the client secret replaced by "***", and of
// the client identifier too when the secret occurs.
std::string without_keys(std::string_view text, const keys &keys);

#endif

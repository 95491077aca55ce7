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

// TEXT as it may safely reach a terminal: every control character (C0, DEL
// and C1) and every byte that is not valid UTF-8 replaced by "?", line feeds
// and tabs kept when KEEP_LAYOUT; cut at LIMIT bytes, with "...".
std::string printable(std::string_view text, bool keep_layout,
                      std::size_t limit = std::string_view::npos);

// TEXT with every occurrence of the client secret replaced by "***", and of
// the client identifier too when the secret occurs.
std::string without_keys(std::string_view text, const keys &keys);

#endif

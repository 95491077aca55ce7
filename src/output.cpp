// One-line messages on standard error, clear of the progress line.
#include "output.h"

#include <unistd.h>

#include "progress.h"
#include "shown.h"

void report(std::string_view object, std::string_view cause)
{
    // A message may come while a transfer shows its progress line.
    progress_clear();
    // A photo's name could hold what drives a terminal: there it is shown
    // safe; elsewhere every byte goes as it is.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    // One write where it fits, so that messages of separate writers do not
    // interleave mid-line; no allocation, so that it still works when
    // memory has run out.
    char line[512];
    std::size_t at = 0;
    auto put = [&](std::string_view piece) {
        if (at + piece.size() > sizeof line) {
            write_all(STDERR_FILENO, line, at);
            at = 0;
        }
        if (piece.size() > sizeof line) {
            write_all(STDERR_FILENO, piece);
            return;
        }
        for (char c : piece)
            line[at++] = c;
    };
    auto put_shown = [&](std::string_view text) {
        while (!text.empty()) {
            bool hidden = false;
            std::size_t length = terminal ? next_character(text, false, &hidden) : text.size();
            put(hidden ? std::string_view("?") : text.substr(0, length));
            text.remove_prefix(length);
        }
    };
    put_shown(object);
    put(": ");
    put_shown(cause);
    put("\n");
    write_all(STDERR_FILENO, line, at);
}

// One-line messages on standard error, clear of the progress line.
#include "output.h"

#include <unistd.h>

#include "progress.h"

void report(std::string_view object, std::string_view cause)
{
    // A message may come while a transfer shows its progress line.
    progress_clear();
    // One write where it fits, so that messages of separate writers do not
    // interleave mid-line.
    char line[512];
    std::size_t need = object.size() + 2 + cause.size() + 1;
    if (need <= sizeof line) {
        std::size_t at = 0;
        for (std::string_view part : {object, std::string_view(": "), cause, std::string_view("\n")})
            for (char c : part)
                line[at++] = c;
        write_all(STDERR_FILENO, line, at);
        return;
    }
    write_all(STDERR_FILENO, object);
    write_all(STDERR_FILENO, ": ");
    write_all(STDERR_FILENO, cause);
    write_all(STDERR_FILENO, "\n");
}

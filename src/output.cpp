// Writing every byte by descriptor, and one-line messages on standard error.
#include "output.h"

#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

#include "progress.h"

bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool write_all(int fd, std::string_view text)
{
    return write_all(fd, text.data(), text.size());
}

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

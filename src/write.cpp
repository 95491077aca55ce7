// Writing every byte by descriptor.
#include "write.h"

#include <cerrno>

#include <unistd.h>

// Calls write until nothing is left, skipping what each call took: of 10 bytes, 4 written leaves
// 6; an interrupted call is repeated with the same data.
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

// Reading a side file's text back in pieces, so it never needs a buffer of
// its own size.
#include "side_file.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <unistd.h>

#include "output.h"

namespace {

constexpr std::size_t piece_size = 64 * 1024;

} // namespace

side_file::~side_file()
{
    finish();
    if (fd_ >= 0)
        close(fd_);
}

long side_file::read_text(std::uint64_t offset, char *buffer, std::size_t size) const
{
    if (fd_ < 0)
        return 0;
    for (;;) {
        // pread leaves the descriptor's own position alone, so the text can be read again from any
        // offset.
        ssize_t n = pread(fd_, buffer, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report(name_, std::strerror(errno));
            return -1;
        }
        // With "QUJD", a zero byte and more after it, offset 0 gives 4; the next call, at offset
        // 4, meets the zero first and gives 0, the same as at the file's end.
        const void *zero = std::memchr(buffer, '\0', static_cast<std::size_t>(n));
        return zero ? static_cast<const char *>(zero) - buffer : n;
    }
}

bool side_file::read(const std::function<void(std::string_view)> &piece) const
{
    std::unique_ptr<char[]> buffer(new char[piece_size]);
    std::uint64_t offset = 0;
    for (;;) {
        long n = read_text(offset, buffer.get(), piece_size);
        // Pieces handed over before a read error are not taken back.
        if (n <= 0)
            return n == 0;
        // The view lasts only until the next round overwrites the buffer, so PIECE must copy what
        // it keeps.
        piece(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        offset += static_cast<std::uint64_t>(n);
    }
}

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
    if (fd_ >= 0)
        close(fd_);
}

bool side_file::read(const std::function<void(std::string_view)> &piece) const
{
    if (fd_ < 0)
        return true;
    if (lseek(fd_, 0, SEEK_SET) < 0) {
        report(name_, std::strerror(errno));
        return false;
    }
    std::unique_ptr<char[]> buffer(new char[piece_size]);
    for (;;) {
        ssize_t n = ::read(fd_, buffer.get(), piece_size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            report(name_, std::strerror(errno));
            return false;
        }
        if (n == 0)
            return true;
        std::string_view got(buffer.get(), static_cast<std::size_t>(n));
        std::size_t end = got.find('\0');
        piece(got.substr(0, end));
        if (end != std::string_view::npos)
            return true;
    }
}

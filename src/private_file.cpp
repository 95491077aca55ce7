// New private files under temporary names. open's O_EXCL with O_NOFOLLOW
// makes a file that did not exist, whatever another user planted, and the
// mode given to open makes it private before a byte is in it: no chmod,
// chown or owner check follows, so a FAT card or a phone's shared storage,
// which refuse those, work as any other filesystem does.
#include "private_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

const char temporary_prefix[] = ".facematch-";

namespace {

constexpr int tries = 100;

// Six letters and digits, different on every call and in every process.
std::string suffix()
{
    static std::uint64_t state = 0;
    if (state == 0) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<std::uint64_t>(now.tv_nsec) ^
                (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                (static_cast<std::uint64_t>(getpid()) << 40) ^ 0x9E3779B97F4A7C15u;
    }
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string made(6, 'x');
    for (char &c : made) {
        // xorshift64: enough to make a taken name unlikely; O_EXCL does the rest.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = letters[state % (sizeof letters - 1)];
    }
    return made;
}

int create_in(const std::string &folder, std::string &temporary)
{
    for (int i = 0; i < tries; ++i) {
        temporary = folder + temporary_prefix + suffix();
        int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

int create_beside(const std::string &path, std::string &temporary)
{
    std::string::size_type slash = path.rfind('/');
    return create_in(slash == std::string::npos ? std::string() : path.substr(0, slash + 1),
                     temporary);
}

int create_unnamed(std::string &folder)
{
    const char *tmpdir = std::getenv("TMPDIR");
    folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string temporary;
    int fd = create_in(folder + "/", temporary);
    if (fd >= 0)
        unlink(temporary.c_str());
    return fd;
}

// Base64 text of an image through the platform's base64 utility and a side
// file next to the image.
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.h"
#include "service.h"

namespace {

class unique_fd {
public:
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Runs "base64 -- PHOTONAME" with its standard output on OUT and waits for
// it; its own messages reach our standard error, its exit status is its own.
void run_base64(const std::string &photoname, int out)
{
    // "--": a path that begins with "-" is a file, not an option. A path of
    // just "-" would still mean standard input, so it goes as "./-".
    const char *path = photoname == "-" ? "./-" : photoname.c_str();
    char *argv[] = {const_cast<char *>("base64"), const_cast<char *>("--"),
                    const_cast<char *>(path), nullptr};
    pid_t child = fork();
    if (child < 0) {
        report("base64", std::strerror(errno));
        return;
    }
    if (child == 0) {
        // dup2 onto itself would keep close-on-exec set.
        bool ready = out == STDOUT_FILENO ? fcntl(out, F_SETFD, 0) == 0
                                          : dup2(out, STDOUT_FILENO) == STDOUT_FILENO;
        if (ready)
            execvp(argv[0], argv);
        report("base64", std::strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads FD whole, from its start; false with errno set on failure.
bool read_whole(int fd, std::string &text)
{
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0 || lseek(fd, 0, SEEK_SET) < 0)
        return false;
    if (static_cast<unsigned long long>(len) > text.max_size()) {
        errno = EFBIG;
        return false;
    }
    text.resize(static_cast<std::size_t>(len));
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) // shrunk meanwhile: keep what there was
            break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return true;
}

} // namespace

std::string getbase64(const std::string &photoname)
{
    std::string side = photoname + "_base64";

    // Not following a link planted at the name, and not blocking on a
    // FIFO planted there, which would hang the utility on a full pipe.
    unique_fd fd(open(side.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                      0666));
    if (fd.get() < 0) {
        report(side, std::strerror(errno));
        return {};
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        report(side, std::strerror(errno));
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        report(side, "not a regular file");
        return {};
    }

    run_base64(photoname, fd.get());

    // The utility wrote through the same open file; read it back from there.
    std::string text;
    if (!read_whole(fd.get(), text)) {
        report(side, std::strerror(errno));
        return {};
    }
    return text;
}

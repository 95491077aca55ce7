// Base64 text of an image through the platform's base64 utility and a side
// file next to the image.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.h"
#include "side_file.h"

namespace {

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

} // namespace

side_file getbase64(const std::string &photoname)
{
    std::string side = photoname + "_base64";

    // Not following a link planted at the name, and not blocking on a
    // FIFO planted there, which would hang the utility on a full pipe.
    int fd = open(side.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        report(side, std::strerror(errno));
        return side_file(std::move(side), -1);
    }
    side_file file(side, fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        report(side, std::strerror(errno));
        return side_file(std::move(side), -1);
    }
    if (!S_ISREG(st.st_mode)) {
        report(side, "not a regular file");
        return side_file(std::move(side), -1);
    }

    run_base64(photoname, fd);

    // The utility wrote through the same open file; the text is read back
    // from there, never by name again.
    return file;
}

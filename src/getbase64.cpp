// Base64 text of an image through the platform's base64 utility and a side
// file next to the image, the utility running while the program goes on.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "output.h"
#include "side_file.h"

extern char **environ;

namespace {

// The keys are the program's alone: the utility is started without them.
bool is_key(const char *entry)
{
    for (const char *key : {"FACEMATCH_AK=", "FACEMATCH_SK="})
        if (std::strncmp(entry, key, std::strlen(key)) == 0)
            return true;
    return false;
}

std::vector<char *> environment_without_keys()
{
    std::vector<char *> kept;
    for (char **entry = environ; *entry != nullptr; ++entry)
        if (!is_key(*entry))
            kept.push_back(*entry);
    kept.push_back(nullptr);
    return kept;
}

bool close_on_exec(int fd)
{
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// In the child: OUT, the side file NAME, emptied and as standard output,
// SAID as standard error, the environment ENV, then the utility. Only
// async-signal-safe calls.
[[noreturn]] void become_base64(char **argv, char **env, const char *name, int out, int said,
                                pid_t parent)
{
#ifdef __linux__
    // A program killed in mid-run takes its encoders with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
#else
    (void)parent;
#endif
    if (dup2(said, STDERR_FILENO) != STDERR_FILENO)
        _exit(127);
    // Emptying a large earlier text takes a while: here it runs beside the
    // other encoder and the token request.
    if (ftruncate(out, 0) != 0) {
        report(name, std::strerror(errno));
        _exit(127);
    }
    // dup2 onto itself would keep close-on-exec set.
    bool ready = out == STDOUT_FILENO ? fcntl(out, F_SETFD, 0) == 0
                                      : dup2(out, STDOUT_FILENO) == STDOUT_FILENO;
    if (ready) {
        environ = env;
        execvp(argv[0], argv);
    }
    report("base64", std::strerror(errno));
    _exit(127);
}

} // namespace

side_file::side_file(side_file &&other) noexcept
    : name_(std::move(other.name_)), fd_(other.fd_), child_(other.child_), said_(other.said_),
      failed_(other.failed_), utility_failed_(other.utility_failed_),
      out_of_memory_(other.out_of_memory_), cause_(other.cause_),
      error_(other.error_)
{
    other.fd_ = other.said_ = -1;
    other.child_ = -1;
    other.failed_ = false;
}

void side_file::fail(const char *cause, int error, bool utility)
{
    failed_ = true;
    utility_failed_ = utility;
    cause_ = cause;
    error_ = error;
    if (!utility && fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

namespace {

// Passes on what is waiting on SAID; false at its end or on an error.
bool pass_on(int said)
{
    char buffer[4096];
    ssize_t n = read(said, buffer, sizeof buffer);
    if (n < 0)
        return errno == EINTR;
    write_all(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
    return n > 0;
}

} // namespace

void side_file::finish()
{
    // What the utility says is passed on as it comes, whatever its length,
    // until it has ended: a process it left behind may hold the pipe open.
    int status;
    while (said_ >= 0) {
        pollfd ready{said_, POLLIN, 0};
        int n = poll(&ready, 1, child_ > 0 ? 50 : -1);
        if (n > 0 && pass_on(said_))
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && child_ > 0 && waitpid(child_, &status, WNOHANG) == 0)
            continue;
        if (n == 0 && child_ > 0) {
            // Ended: what it wrote last is there already.
            child_ = -1;
            fcntl(said_, F_SETFL, O_NONBLOCK);
            while (pass_on(said_)) {
            }
        }
        close(said_);
        said_ = -1;
    }
    if (child_ > 0) {
        while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
        child_ = -1;
    }
    if (failed_) {
        failed_ = false;
        report(utility_failed_ ? std::string_view("base64") : std::string_view(name_),
               cause_ != nullptr ? cause_ : std::strerror(error_));
    }
}

side_file side_file::start(const std::string &photoname)
{
    side_file file(photoname + "_base64", -1);

    // Not following a link planted at the name, and not blocking on a
    // FIFO planted there, which would hang the utility on a full pipe. Not
    // emptied before it is known to be the caller's own.
    file.fd_ = open(file.name_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (file.fd_ < 0) {
        file.fail(nullptr, errno);
        return file;
    }
    struct stat st;
    if (fstat(file.fd_, &st) != 0) {
        file.fail(nullptr, errno);
        return file;
    }
    // In a shared directory another user may have made the file to read
    // the text or to change it before it is sent.
    if (!S_ISREG(st.st_mode)) {
        file.fail("not a regular file", 0);
        return file;
    }
    if (st.st_uid != geteuid()) {
        file.fail("owned by another user", 0);
        return file;
    }
    if (st.st_nlink != 1) {
        file.fail("has other links", 0);
        return file;
    }
    if ((st.st_mode & 07777) != 0600 && fchmod(file.fd_, 0600) != 0) {
        file.fail(nullptr, errno);
        return file;
    }

    // "--": a path that begins with "-" is a file, not an option. A path of
    // just "-" would still mean standard input, so it goes as "./-".
    const char *path = photoname == "-" ? "./-" : photoname.c_str();
    char *argv[] = {const_cast<char *>("base64"), const_cast<char *>("--"),
                    const_cast<char *>(path), nullptr};
    std::vector<char *> env = environment_without_keys();
    int said[2];
    if (pipe(said) != 0) {
        file.fail(nullptr, errno, true);
        return file;
    }
    file.said_ = said[0];
    if (!close_on_exec(said[0]) || !close_on_exec(said[1])) {
        close(said[1]);
        file.fail(nullptr, errno, true);
        return file;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
        become_base64(argv, env.data(), file.name_.c_str(), file.fd_, said[1], parent);
    int error = errno;
    close(said[1]);
    if (child < 0) {
        // No child to empty it: an earlier text must not be taken for this one.
        if (ftruncate(file.fd_, 0) != 0)
            file.fail(nullptr, errno);
        else
            file.fail(nullptr, error, true);
        return file;
    }
    file.child_ = child;
    return file;
}

side_file start_base64(const std::string &photoname)
{
    try {
        return side_file::start(photoname);
    } catch (const std::bad_alloc &) {
        side_file none({}, -1);
        none.out_of_memory_ = true;
        return none;
    }
}

side_file getbase64(const std::string &photoname)
{
    side_file file = start_base64(photoname);
    file.finish();
    if (file.out_of_memory())
        report(photoname, "out of memory");
    return file;
}

// Base64 text of an image through the platform's base64 utility and a side
// file next to the image, the utility running while the program goes on.
// Each run writes a new file and then gives it the side file's name, so
// that nothing another user (or an earlier run) left at that name is ever
// written through, read back or kept open by someone else.
#include <cerrno>
#include <csignal>
#include <cstdio>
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
#include "private_file.h"
#include "shown.h"
#include "side_file.h"
#include "signals.h"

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

// In the child: PHOTO as standard input, OUT, the side file, as standard
// output, SAID as standard error, the environment ENV, then the utility.
// Only async-signal-safe calls.
[[noreturn]] void become_base64(char **argv, char **env, int photo, int out, int said,
                                pid_t parent, bool replacing, const char *name)
{
#ifdef __linux__
    // A program killed in mid-run takes its encoders with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
#else
    (void)parent;
#endif
    restore_caller_signals();
    if (dup2(said, STDERR_FILENO) != STDERR_FILENO || dup2(photo, STDIN_FILENO) != STDIN_FILENO)
        _exit(127);
    // An earlier side file's name goes here, beside the other encoder and
    // the token request: freeing a large file's blocks takes a while, and
    // the new file takes that name only once it is whole. Only the name
    // goes (a directory stays): whatever stood there is never written
    // through, and what cannot be removed is said when the name is taken.
    if (replacing)
        unlink(name);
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


namespace {

// Whether descriptors A and B are of one file.
bool same_file(int a, int b)
{
    struct stat first, second;
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace

side_file::side_file(side_file &&other) noexcept
    : name_(std::move(other.name_)), photo_(std::move(other.photo_)),
      temporary_(std::move(other.temporary_)), fd_(other.fd_), child_(other.child_),
      said_(other.said_), finished_(other.finished_), out_of_memory_(other.out_of_memory_),
      failures_(std::move(other.failures_))
{
    other.temporary_.clear();
    other.fd_ = other.said_ = -1;
    other.child_ = -1;
    other.finished_ = true;
}

void side_file::note(std::string object, const char *cause, int error)
{
    failures_.push_back({std::move(object), cause, error});
}

void side_file::drop_text()
{
    if (fd_ >= 0 && ftruncate(fd_, 0) != 0) {
        // Unemptied, the file's text must not be taken for the image's.
        report(name_, std::strerror(errno));
        close(fd_);
        fd_ = -1;
    }
}

void side_file::ended(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        reopen();
        return;
    }
    // A utility that failed part way (a full disk, a read error) said so
    // itself; one that was killed could not.
    if (WIFSIGNALED(status)) {
        char cause[64];
        std::snprintf(cause, sizeof cause, "base64 was ended by signal %d", WTERMSIG(status));
        report(photo_, cause);
    }
    drop_text();
}

void side_file::reopen()
{
    // Some filesystems (a FAT image through FUSE among them) show what the
    // utility wrote to a descriptor opened afterwards sooner than to the
    // one it wrote through. Only the very file is taken, under whichever
    // name it has now: another file at either name (a FIFO: hence
    // O_NONBLOCK) is left alone.
    for (const std::string *where : {&temporary_, &name_}) {
        if (fd_ < 0 || where->empty())
            return;
        int again = open(where->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (again < 0)
            continue;
        if (same_file(fd_, again)) {
            close(fd_);
            fd_ = again;
            return;
        }
        close(again);
    }
}

void side_file::publish()
{
    if (temporary_.empty())
        return;
    // A name, not a file, is replaced: whatever stood there (another
    // user's file, a link, a FIFO, a file someone holds open) is never
    // written through.
    if (rename(temporary_.c_str(), name_.c_str()) != 0) {
        report(name_, std::strerror(errno));
        unlink(temporary_.c_str());
    }
    forget_temporary(temporary_);
    temporary_.clear();
}

namespace {

// Most bytes of what the utility said that are still passed on once it
// has ended: a process it left behind may keep writing into the pipe.
constexpr std::size_t most_after_end = 1 << 20;

// Passes on what is waiting on SAID, through SHOWN when standard error is
// a terminal (else NULL: every byte as it is): the bytes read, 0 at its
// end, -1 on an error (EAGAIN when nothing is waiting on a non-blocking
// pipe).
ssize_t pass_on(int said, shown_stream *shown)
{
    char buffer[4096];
    ssize_t n = read(said, buffer, sizeof buffer);
    if (n > 0 && shown == nullptr) {
        write_all(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
    } else if (n > 0) {
        try {
            write_all(STDERR_FILENO, shown->next(std::string_view(buffer, static_cast<std::size_t>(n))));
        } catch (const std::bad_alloc &) {
            // Out of memory, these words are lost rather than shown unsafe.
        }
    }
    return n;
}

// A descriptor, closed when it goes.
struct owned_fd {
    int fd;
    explicit owned_fd(int fd) : fd(fd) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    ~owned_fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

} // namespace

void side_file::finish()
{
    if (finished_)
        return;
    finished_ = true;
    for (const failure &f : failures_)
        report(f.object, f.cause != nullptr ? f.cause : std::strerror(f.error));
    // What the utility says is passed on as it comes, whatever its length,
    // until it has ended; its end is looked for on every pass, since a
    // process it left behind may hold the pipe open and keep writing.
    // On a terminal the utility's words (a photo's name among them) could
    // drive it as a reply could; elsewhere they go as they came.
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    shown_stream filter;
    shown_stream *shown = terminal ? &filter : nullptr;
    int status = 0;
    bool reaped = false;
    int wait_error = 0;
    while (child_ > 0) {
        pid_t done = waitpid(child_, &status, said_ < 0 ? 0 : WNOHANG);
        if (done == child_ || (done < 0 && errno != EINTR)) {
            child_ = -1;
            reaped = done > 0;
            wait_error = done < 0 ? errno : 0;
            break;
        }
        pollfd ready{said_, POLLIN, 0};
        if (said_ >= 0 && poll(&ready, 1, 50) > 0 && pass_on(said_, shown) == 0) {
            // Its standard error is closed: only its end is left to wait for.
            close(said_);
            said_ = -1;
        }
    }
    if (said_ >= 0) {
        // Ended: what it wrote last is there already.
        fcntl(said_, F_SETFL, O_NONBLOCK);
        std::size_t passed = 0;
        for (ssize_t n; passed < most_after_end && ((n = pass_on(said_, shown)) > 0 || (n < 0 && errno == EINTR));)
            passed += n > 0 ? static_cast<std::size_t>(n) : 0;
        close(said_);
        said_ = -1;
    }
    if (shown != nullptr) {
        try {
            write_all(STDERR_FILENO, shown->end());
        } catch (const std::bad_alloc &) {
        }
    }
    if (reaped) {
        ended(status);
    } else if (wait_error != 0) {
        // Its end unknown, its text may be cut short: not the image's.
        char cause[128];
        std::snprintf(cause, sizeof cause, "the end of base64 could not be learnt (%s)",
                      std::strerror(wait_error));
        report(photo_, cause);
        drop_text();
    }
    publish();
}

side_file side_file::start(const std::string &photoname)
{
    side_file file(photoname + "_base64", -1);
    file.photo_ = photoname;
    file.failures_.reserve(3);

    // Opened once, and only that open file is encoded: a name looked at
    // and then opened again could meanwhile be a FIFO (the utility would
    // hang) or a device such as /dev/zero (it would fill the disk).
    // O_NONBLOCK: a FIFO is not waited on; O_NOCTTY: a terminal does not
    // become the program's.
    owned_fd photo(open(photoname.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int error = errno;
    struct stat st;
    bool encode = false;
    if (photo.fd < 0 && error == ENXIO) {
        // A socket (or a FIFO's like) cannot be opened at all.
        file.note(photoname, "not a regular file", 0);
    } else if (photo.fd < 0) {
        // As the utility said it when it opened the photo itself.
        file.note("base64: " + photoname, nullptr, error);
    } else if (fstat(photo.fd, &st) != 0) {
        file.note(photoname, nullptr, errno);
    } else if (!S_ISREG(st.st_mode)) {
        file.note(photoname, "not a regular file", 0);
    } else {
        // The utility reads it as a file of bytes, blocking as it would.
        encode = fcntl(photo.fd, F_SETFL, 0) == 0;
        if (!encode)
            file.note(photoname, nullptr, errno);
    }

    file.fd_ = create_beside(file.name_, file.temporary_);
    if (file.fd_ < 0) {
        file.temporary_.clear();
        file.note(file.name_, nullptr, errno);
        // The side file cannot be written there; the text still goes to
        // the service, from a file of this run's elsewhere.
        std::string folder;
        file.fd_ = create_unnamed(folder);
        if (file.fd_ < 0) {
            file.note(folder, nullptr, errno);
            return file;
        }
    }
    if (!encode)
        return file;

    // The photo is its standard input: no name of it is opened again.
    char *argv[] = {const_cast<char *>("base64"), nullptr};
    std::vector<char *> env = environment_without_keys();
    int said[2];
    if (pipe(said) != 0) {
        file.note("base64", nullptr, errno);
        return file;
    }
    file.said_ = said[0];
    if (!close_on_exec(said[0]) || !close_on_exec(said[1])) {
        file.note("base64", nullptr, errno);
        close(said[1]);
        return file;
    }
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
        become_base64(argv, env.data(), photo.fd, file.fd_, said[1], parent,
                      !file.temporary_.empty(), file.name_.c_str());
    error = errno;
    close(said[1]);
    if (child < 0) {
        // The file is new and empty: no earlier text can be taken for this one.
        file.note("base64", nullptr, error);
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

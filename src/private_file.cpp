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
#include <memory>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

const char temporary_prefix[] = ".facematch-";

namespace {

constexpr int tries = 100;

// The temporary names of this run, removed should an interrupt or a
// termination end it before they are given their own. Set and cleared
// whole, read by the signal handler.
constexpr int most_temporary = 4;
char *volatile temporaries[most_temporary];

void remove_temporaries(int signal)
{
    for (char *name : temporaries)
        if (name != nullptr)
            unlink(name);
    // The handler was reset to the default on entry: the signal, blocked
    // until the handler returns, then ends the run as it would have.
    raise(signal);
}

// Every signal that by default ends the run and that a user, a pipeline
// or a limit may send it. SIGPIPE is not among them: it is ignored (see
// signals.h). Faults (SIGSEGV and the like) are left as they are.
const int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

void catch_ending_signals()
{
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    now.sa_handler = remove_temporaries;
    now.sa_flags = SA_RESETHAND;
    // One at a time: a second signal waits until the first has removed
    // the names and ended the run.
    sigemptyset(&now.sa_mask);
    for (int signal : ending_signals)
        sigaddset(&now.sa_mask, signal);
    for (int signal : ending_signals) {
        struct sigaction before;
        // One that was ignored when the program started stays ignored.
        if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &now, nullptr);
    }
}

// A copy of NAME for the signal handler. Throws std::bad_alloc.
std::unique_ptr<char[]> copy_of(const std::string &name)
{
    std::unique_ptr<char[]> copy(new char[name.size() + 1]);
    std::memcpy(copy.get(), name.c_str(), name.size() + 1);
    return copy;
}

// Notes the temporary NAME for removal at a signal. The copy is made
// before the file, so that noting it cannot fail once the file exists.
void note_temporary(std::unique_ptr<char[]> name)
{
    catch_ending_signals();
    for (char *volatile &slot : temporaries) {
        if (slot == nullptr) {
            slot = name.release();
            return;
        }
    }
}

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
        std::unique_ptr<char[]> noted = copy_of(temporary);
        int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            note_temporary(std::move(noted));
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

} // namespace

void forget_temporary(const std::string &name)
{
    for (char *volatile &slot : temporaries) {
        char *noted = slot;
        if (noted != nullptr && name == noted) {
            slot = nullptr;
            delete[] noted;
            return;
        }
    }
}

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
    if (fd >= 0) {
        unlink(temporary.c_str());
        forget_temporary(temporary);
    }
    return fd;
}

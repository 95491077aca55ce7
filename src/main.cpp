// facematch: asks the face-recognition service whether two photos show
// similar faces. Exit status 1 for similar, 0 for not similar, 1 also for a
// bad command line, 2 when the keys are not set or their file is refused,
// or when one photo is the other's side file.
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "keys.h"
#include "output.h"
#include "photo_pair.h"
#include "service.h"
#include "side_file.h"
#include "signals.h"
#include "trace.h"
#include "transfer.h"
#include "verdict.h"

namespace {

// Started with standard input, output or error closed (by a service
// manager, cron, or ">&-"), the next file opened would take its number:
// the verdict would go into libcurl's socket or a side file. Each closed
// one is opened on /dev/null instead. False when that fails: nothing can be
// said then, and the run ends as every failure does, with status 0.
bool standard_descriptors_open()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free number is FD itself: those below it are open.
        if (open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY) != fd)
            return false;
    }
    return true;
}

// The run itself, once the command line and the keys are known good.
double compare(const char *AK, const char *SK, const char *photo1, const char *photo2)
{
    trace_run trace(SK);
    // Both encodings run while the token is fetched; the face-match
    // request waits for them.
    side_file image1_base64 = start_base64(photo1);
    side_file image2_base64 = start_base64(photo2);

    double faceMatch = 0.0;
    std::string access_token;
    // Both requests on one connection where the server keeps it open; the
    // share outlives both transfer handles.
    curl_share_ptr connections = new_connection_share();
    // A failed request shows as its message and, in the end, a score of 0.
    post_access_token(AK, SK, access_token, connections.get());
    post_faceMatch(&faceMatch, access_token, image1_base64, image2_base64, {AK, SK},
                   connections.get());
    return faceMatch;
}

} // namespace

int main(int argc, char **argv)
{
    if (!standard_descriptors_open())
        return 0;
    settle_signals();
    // libcurl writes the TLS secrets to the file this names, from which a
    // capture of the exchange shows the client secret; the trace is the
    // way to look into the exchange.
    unsetenv("SSLKEYLOGFILE");
    if (argc != 3 || argv[1] == nullptr || argv[2] == nullptr) {
        const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "facematch";
        write_all(STDOUT_FILENO, name);
        write_all(STDOUT_FILENO, " image_file image_file\n");
        return 1;
    }

    program_keys keys;
    try {
        if (!find_keys(keys, [](const char *name) { return std::getenv(name); }))
            return 2;
    } catch (const std::bad_alloc &) {
        report("facematch", "out of memory");
        return 2;
    }
    try {
        if (!photos_apart(argv[1], argv[2]))
            return 2;
    } catch (const std::bad_alloc &) {
        report("facematch", "out of memory");
        return 2;
    }

#ifdef __linux__
    // The keys are in this process's environment, which /proc shows to
    // every process of the same user, the utility among them, unless the
    // process is not dumpable. A process allowed to trace this one (root,
    // or any of the user's where ptrace is unrestricted) can still read
    // its memory.
    prctl(PR_SET_DUMPABLE, 0);
#endif

    double faceMatch = 0.0;
    try {
        faceMatch = compare(keys.AK, keys.SK, argv[1], argv[2]);
    } catch (const std::bad_alloc &) {
        // Each request says so itself; this is only for what lies between.
        report("facematch", "out of memory");
    }

    if (is_similar(faceMatch)) {
        write_all(STDOUT_FILENO, "相似\n");
        return 1;
    }
    write_all(STDOUT_FILENO, "不相似\n");
    return 0;
}

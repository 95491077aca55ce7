// facematch: asks the face-recognition service whether two photos show
// similar faces. Exit status 1 for similar, 0 for not similar, 1 also for a
// bad command line, 2 when the keys are not set.
#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "output.h"
#include "service.h"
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

// The setting's value, or NULL when it is unset or empty.
const char *setting(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (!standard_descriptors_open())
        return 0;
    if (argc != 3 || argv[1] == nullptr || argv[2] == nullptr) {
        const char *name = argc > 0 && argv[0] != nullptr ? argv[0] : "facematch";
        write_all(STDOUT_FILENO, name);
        write_all(STDOUT_FILENO, " image_file image_file\n");
        return 1;
    }

    const char *AK = setting("FACEMATCH_AK");
    const char *SK = setting("FACEMATCH_SK");
    if (AK == nullptr || SK == nullptr) {
        report("facematch", AK == nullptr && SK == nullptr ? "FACEMATCH_AK and FACEMATCH_SK are not set"
                            : AK == nullptr                ? "FACEMATCH_AK is not set"
                                                           : "FACEMATCH_SK is not set");
        return 2;
    }

    double faceMatch = 0.0;
    std::string access_token;
    // Both requests on one connection where the server keeps it open; the
    // share outlives both transfer handles.
    curl_share_ptr connections = new_connection_share();
    // A failed request shows as its message and, in the end, a score of 0.
    post_access_token(AK, SK, access_token, connections.get());
    post_faceMatch(&faceMatch, access_token, argv[1], argv[2], connections.get());

    if (is_similar(faceMatch)) {
        write_all(STDOUT_FILENO, "相似\n");
        return 1;
    }
    write_all(STDOUT_FILENO, "不相似\n");
    return 0;
}

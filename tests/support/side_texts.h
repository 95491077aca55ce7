// Side files for tests: one that holds a given text, the text one hands
// out, and the body streamed from two.
#ifndef FACEMATCH_TEST_SIDE_TEXTS_H
#define FACEMATCH_TEST_SIDE_TEXTS_H

#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "body.h"
#include "output.h"
#include "side_file.h"

// A side file holding TEXT: an unlinked temporary file. No file when one
// cannot be made. *FD, when given, receives its descriptor.
inline side_file side_file_holding(std::string_view text, int *fd_out = nullptr)
{
    char name[] = "/tmp/facematch-text-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return side_file("text", -1);
    unlink(name);
    side_file file("text", fd);
    if (!write_all(fd, text))
        return side_file("text", -1);
    if (fd_out != nullptr)
        *fd_out = fd;
    return file;
}

// Everything FILE's text hands out, in order.
inline std::string text_of(const side_file &file)
{
    std::string text;
    file.read([&](std::string_view piece) { text += piece; });
    return text;
}

// Everything BODY hands out, asked for CHUNK bytes at a time; *FAILED set
// when it reported an error.
inline std::string streamed(faceMatch_body &body, std::size_t chunk, bool *failed = nullptr)
{
    std::string out;
    std::string buffer(chunk, '\0');
    for (;;) {
        long n = body.read(buffer.data(), chunk);
        if (failed != nullptr)
            *failed = n < 0;
        if (n <= 0)
            return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

#endif

// Side files for tests: one that holds a given text, and the text one hands out.
#ifndef FACEMATCH_TEST_SIDE_TEXTS_H
#define FACEMATCH_TEST_SIDE_TEXTS_H

#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

#include "output.h"
#include "side_file.h"

// A side file holding TEXT: an unlinked temporary file. No file when one
// cannot be made.
inline side_file side_file_holding(std::string_view text)
{
    char name[] = "/tmp/facematch-text-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return side_file("text", -1);
    unlink(name);
    side_file file("text", fd);
    if (!write_all(fd, text))
        return side_file("text", -1);
    return file;
}

// Everything FILE's text hands out, in order.
inline std::string text_of(const side_file &file)
{
    std::string text;
    file.read([&](std::string_view piece) { text += piece; });
    return text;
}

#endif

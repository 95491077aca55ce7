// Hands fuzzing input to a write callback in blocks, as a transfer would.
#ifndef FACEMATCH_FUZZ_DELIVER_H
#define FACEMATCH_FUZZ_DELIVER_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply.h"

using write_callback = std::size_t (*)(char *, std::size_t, std::size_t, void *);

// The reply as CALLBACK gathers it; the first byte picks the block size, so
// that splits are explored too. Aborts if the reply is not gathered whole.
inline reply deliver(const std::uint8_t *data, std::size_t size, write_callback callback,
                     const char *name)
{
    std::size_t block = size > 0 ? data[0] % 16 + 1 : 1;
    reply whole{name, {}};
    for (std::size_t at = 0; at < size; at += block) {
        std::size_t n = size - at < block ? size - at : block;
        std::string copy(reinterpret_cast<const char *>(data) + at, n);
        if (callback(copy.data(), 1, n, &whole) != n)
            std::abort();
    }
    if (whole.text != std::string(reinterpret_cast<const char *>(data), size))
        std::abort();
    return whole;
}

#endif

// Arbitrary token replies, delivered in arbitrary blocks.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first byte picks the block size, so splits are explored too.
    std::size_t block = size > 0 ? data[0] % 16 + 1 : 1;
    reply whole{"token reply", {}};
    for (std::size_t at = 0; at < size; at += block) {
        std::size_t n = size - at < block ? size - at : block;
        std::string copy(reinterpret_cast<const char *>(data) + at, n);
        if (access_token_callback(copy.data(), 1, n, &whole) != n)
            std::abort();
    }
    if (whole.text != std::string(reinterpret_cast<const char *>(data), size))
        std::abort();

    bool out_of_memory = false;
    std::string token = read_access_token(whole.text, &out_of_memory);
    // A token is text from inside the reply, never more.
    if (out_of_memory || token.size() > size || token.find('\0') != std::string::npos)
        std::abort();
    return 0;
}

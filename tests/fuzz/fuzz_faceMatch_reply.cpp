// Arbitrary face-match replies, delivered in arbitrary blocks, and what the
// program would print for them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::size_t block = size > 0 ? data[0] % 16 + 1 : 1;
    reply whole{"face-match reply", {}};
    for (std::size_t at = 0; at < size; at += block) {
        std::size_t n = size - at < block ? size - at : block;
        std::string copy(reinterpret_cast<const char *>(data) + at, n);
        if (faceMatch_callback(copy.data(), 1, n, &whole) != n)
            std::abort();
    }

    std::string shown;
    double score = -1.0;
    if (read_faceMatch_reply(whole.text, shown, &score) != 0)
        std::abort();
    if (size == 0) {
        if (!shown.empty() || score != 0.0)
            std::abort();
        return 0;
    }
    // One "data:" line set, one line end, and a score only with "SUCCESS".
    if (shown.compare(0, 5, "data:") != 0 || shown.back() != '\n')
        std::abort();
    if (score != 0.0 && shown.find("SUCCESS") == std::string::npos)
        std::abort();
    return 0;
}

// Arbitrary face-match replies, delivered in arbitrary blocks, and what the
// program would print for them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "deliver.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reply whole = deliver(data, size, faceMatch_callback, "face-match reply");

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

// Arbitrary token replies, delivered in arbitrary blocks.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "deliver.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    reply whole = deliver(data, size, access_token_callback, "token reply");

    bool out_of_memory = false;
    std::string token = read_access_token(whole.text, &out_of_memory);
    // A token is text from inside the reply, never more.
    if (out_of_memory || token.size() > size || token.find('\0') != std::string::npos)
        std::abort();
    return 0;
}

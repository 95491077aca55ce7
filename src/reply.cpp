// Gathering a reply whole, up to its limit, as the transfer hands it over.
#include "reply.h"

#include <new>

#include "output.h"

std::size_t append_reply(const char *ptr, std::size_t size, std::size_t nmemb, void *stream)
{
    auto *target = static_cast<reply *>(stream);
    std::size_t n = size * nmemb;
    if (n > reply_limit - target->text.size()) {
        report(target->name, "larger than 1 MiB, transfer aborted");
        return 0;
    }
    try {
        target->text.append(ptr, n);
    } catch (const std::bad_alloc &) {
        report(target->name, "out of memory");
        return 0;
    }
    return n;
}

// Allocation failure on request, for the torture runs: every operator new of
// the program (and cJSON, whose allocations go through operator new) and
// every allocation of libcurl's (routed here by curl_global_init_mem, which
// only this build calls) is counted, and the one numbered FACEMATCH_FAIL_AT
// fails. At exit the count is written to the file named by
// FACEMATCH_ALLOC_COUNT.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <curl/curl.h>

namespace {

unsigned long allocations = 0;
unsigned long fail_at = 0;
bool armed = false;

void arm()
{
    armed = true;
    if (const char *n = std::getenv("FACEMATCH_FAIL_AT"))
        fail_at = std::strtoul(n, nullptr, 10);
    if (std::getenv("FACEMATCH_ALLOC_COUNT") != nullptr)
        std::atexit([] {
            if (FILE *f = std::fopen(std::getenv("FACEMATCH_ALLOC_COUNT"), "w")) {
                std::fprintf(f, "%lu\n", allocations);
                std::fclose(f);
            }
        });
}

// False while libcurl sets itself up: a failure there would only make every
// later call fail alike.
bool counting = true;

bool fails()
{
    if (!armed)
        arm();
    return counting && ++allocations == fail_at;
}

void *allocate(std::size_t size)
{
    return fails() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

void *curl_malloc(std::size_t size)
{
    return allocate(size);
}

void *curl_realloc(void *block, std::size_t size)
{
    return fails() ? nullptr : std::realloc(block, size);
}

char *curl_strdup(const char *text)
{
    std::size_t size = std::strlen(text) + 1;
    void *copy = allocate(size);
    return copy ? static_cast<char *>(std::memcpy(copy, text, size)) : nullptr;
}

void *curl_calloc(std::size_t count, std::size_t size)
{
    return fails() ? nullptr : std::calloc(count, size);
}

const bool curl_routed = [] {
    counting = false;
    bool ok = curl_global_init_mem(CURL_GLOBAL_DEFAULT, curl_malloc, std::free, curl_realloc,
                                   curl_strdup, curl_calloc) == CURLE_OK;
    counting = true;
    if (!ok)
        std::abort();
    std::atexit(curl_global_cleanup);
    return ok;
}();

} // namespace

void *operator new(std::size_t size)
{
    if (void *p = allocate(size))
        return p;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

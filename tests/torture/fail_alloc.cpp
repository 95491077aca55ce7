// Allocation failure on request, for the torture runs: every operator new of
// the program (and cJSON, whose allocations go through operator new) is
// counted, and the one numbered FACEMATCH_FAIL_AT fails. At exit the count
// is written to the file named by FACEMATCH_ALLOC_COUNT.
#include <cstdio>
#include <cstdlib>
#include <new>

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

void *allocate(std::size_t size)
{
    if (!armed)
        arm();
    if (++allocations == fail_at)
        return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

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

// cJSON routed through operator new, and parsing that tells running out of
// memory apart from a text that is not JSON.
#include "json.h"

#include <new>

namespace {

// Set by a failed cJSON allocation; json_parse reads it.
bool allocation_failed = false;

void *json_malloc(std::size_t size)
{
    void *block = ::operator new(size, std::nothrow);
    if (block == nullptr)
        allocation_failed = true;
    return block;
}

void json_free(void *block)
{
    ::operator delete(block);
}

} // namespace

void json_use_own_allocator()
{
    static const bool installed = [] {
        cJSON_Hooks hooks{json_malloc, json_free};
        cJSON_InitHooks(&hooks);
        return true;
    }();
    (void)installed;
}

cjson_ptr json_parse(const char *text, bool *out_of_memory)
{
    json_use_own_allocator();
    allocation_failed = false;
    cjson_ptr tree(cJSON_Parse(text));
    *out_of_memory = tree == nullptr && allocation_failed;
    return tree;
}

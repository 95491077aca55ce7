// cJSON with the program's own allocator, so that running out of memory
// can be told apart from a text that is not JSON.
#ifndef FACEMATCH_JSON_H
#define FACEMATCH_JSON_H

#include "owners.h"

// Routes cJSON's allocations through operator new (nothrow); idempotent.
// Every function here calls it, and so must code that builds trees itself.
void json_use_own_allocator();

// The first JSON value at the start of TEXT (after a byte-order mark and white
// space), text after it ignored. NULL when TEXT does not start with a value
// or, with *out_of_memory set, when memory ran out.
cjson_ptr json_parse(const char *text, bool *out_of_memory);

#endif

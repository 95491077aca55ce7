// One-line messages on standard error.
#ifndef FACEMATCH_OUTPUT_H
#define FACEMATCH_OUTPUT_H

#include <string_view>

#include "write.h"

// "OBJECT: CAUSE\n" on standard error, without allocating, so that it
// still works when memory has run out.
void report(std::string_view object, std::string_view cause);

#endif

// The build's settings, from CMake. A test program that wants others links
// its own copy of this file ahead of the library, which then leaves this
// one out.
#include "build_settings.h"

#include <cstring>

const char service_host[] = FACEMATCH_SERVICE_HOST;
const bool service_host_unset = std::strcmp(FACEMATCH_SERVICE_HOST, FACEMATCH_PLACEHOLDER_HOST) == 0;
const long stall_seconds = FACEMATCH_STALL_SECONDS;
const long busy_seconds = FACEMATCH_BUSY_SECONDS;

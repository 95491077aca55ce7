// Writing to standard output and standard error by descriptor.
#ifndef FACEMATCH_OUTPUT_H
#define FACEMATCH_OUTPUT_H

#include <cstddef>
#include <string_view>

// Writes every byte, riding out short writes and signals; false on error.
bool write_all(int fd, const char *data, std::size_t size);
bool write_all(int fd, std::string_view text);

// "OBJECT: CAUSE\n" on standard error, without allocating, so that it
// still works when memory has run out.
void report(std::string_view object, std::string_view cause);

#endif

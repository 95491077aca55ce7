// Writing every byte by descriptor: the layer below the messages and the
// progress line, which both write through it.
#ifndef FACEMATCH_WRITE_H
#define FACEMATCH_WRITE_H

#include <cstddef>
#include <string_view>

// Writes every byte, riding out short writes and signals; false on error.
bool write_all(int fd, const char *data, std::size_t size);
bool write_all(int fd, std::string_view text);

#endif

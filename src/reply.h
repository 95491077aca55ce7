// A service reply gathered whole across the blocks a transfer hands over.
#ifndef FACEMATCH_REPLY_H
#define FACEMATCH_REPLY_H

#include <cstddef>
#include <string>

// Largest reply the program takes in; a larger one aborts its transfer.
constexpr std::size_t reply_limit = 1024 * 1024;

struct reply {
    const char *name; // names the reply in messages
    std::string text;
};

// Appends one block to the reply that STREAM points to. Returns the block's
// size, or 0 (aborting the transfer) when the reply outgrows reply_limit or
// memory runs out; either is reported on standard error.
std::size_t append_reply(const char *ptr, std::size_t size, std::size_t nmemb, void *stream);

#endif

// What both service requests do alike with a transfer handle.
#ifndef FACEMATCH_TRANSFER_H
#define FACEMATCH_TRANSFER_H

#include <string>

#include "owners.h"

// A new transfer handle; on failure "curl_easy_init() failed." is reported
// and the result is empty.
curl_ptr new_transfer();

// Performs the transfer; 0 when it completed, else 1 with the library's
// reason on standard error.
int perform(CURL *handle);

// Appends TEXT percent-encoded to ADDRESS (letters, digits and "-._~" pass
// as they are). False when memory ran out.
bool append_escaped(CURL *handle, std::string &address, const std::string &text);

#endif

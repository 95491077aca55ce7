// What both service requests do alike with a transfer handle.
#ifndef FACEMATCH_TRANSFER_H
#define FACEMATCH_TRANSFER_H

#include <functional>
#include <string>

#include "owners.h"

// The run's connection cache, so that the second request goes out on the
// connection the first one opened. Empty when it cannot be made: each
// transfer then connects on its own.
curl_share_ptr new_connection_share();

// A new transfer handle drawing on SHARE (when not NULL), its sockets
// closed on exec and kept alive, its progress shown on a terminal; on failure "curl_easy_init() failed." is
// reported and the result is empty.
curl_ptr new_transfer(CURLSH *share);

// Performs the transfer; 0 when it completed, else 1 with the library's
// reason on standard error. A request the server dropped on a kept-alive
// connection before answering goes once more on a new connection, REWIND
// (when given) first starting its body again.
int perform(CURL *handle, const std::function<void()> &rewind = {});

// Appends TEXT percent-encoded to ADDRESS (letters, digits and "-._~" pass
// as they are). False when memory ran out.
bool append_escaped(CURL *handle, std::string &address, const std::string &text);

// Sets the request's address: the service host and TARGET, the path and
// query. False when that failed (reported as OBJECT's).
bool set_address(CURL *handle, const char *object, const std::string &target);

// CODE, the result of setting an option, reported as OBJECT's when it is
// not CURLE_OK ("out of memory", or the library's reason). True for OK.
bool option_set(const char *object, CURLcode code);

#endif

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

// What readies a request to go out once more: its body from the start, the
// reply so far dropped. AFTER_ANSWER is false for a request the server
// dropped unanswered, true for one it asked to send again later. Returns
// false when the request may not go out again.
using restart_request = std::function<bool(bool after_answer)>;

// Performs the transfer of OBJECT's request; 0 when it completed, else 1
// with the library's reason (or the program's) on standard error. A reply
// that ends before its headers do is a failure. A request the server
// dropped on a kept-alive connection before any byte of an answer goes once
// more on a new connection, once in the whole run; never after a byte of an
// answer, and libcurl never sends one again by itself. A service that answers 429 or 503 is waited for
// as its Retry-After says (else 1, 2, then 4 s), each wait said on standard
// error, and asked again, at most 3 more times and 60 s of waiting in the
// whole run; then the run gives up, which is a failure. RESTART (when
// given) readies each new try; without it nothing is sent again.
int perform(CURL *handle, const char *object, const restart_request &restart = {});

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

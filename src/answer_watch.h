// What has come back of the request under way, watched as it comes.
#ifndef FACEMATCH_ANSWER_WATCH_H
#define FACEMATCH_ANSWER_WATCH_H

#include <cstddef>

#include <curl/curl.h>

struct answer_seen {
    // Whether the watch could see the connection's records at all: when
    // not, any_byte cannot be trusted to be false.
    bool known = false;
    // Any byte of an answer since the request went out (a whole interim
    // "100 Continue" is no answer), a part of a status line included.
    // Reliable once libcurl has read the connection to its end; after a
    // failed send, libcurl's closing of the connection reads what it had
    // not read yet, a 100 Continue among it.
    bool any_byte = false;
    // A final answer's status line came whole (not a 1xx one).
    bool final_status = false;
    // The final answer's header block ended.
    bool headers_ended = false;
    // libcurl set out to send the request again by itself, and was stopped.
    bool resend_stopped = false;
};

// Watches HANDLE's transfers: the header lines, and each request libcurl
// is about to send, of which only the first of a transfer may go.
void answer_watch_attach(CURL *handle);

// What libcurl's debug function is given (KIND, SIZE bytes at DATA): the
// TLS records read. libcurl hands them over only to a handle that has a
// debug function and is verbose when its connection is made.
void answer_watch_debug(curl_infotype kind, const char *data, std::size_t size);

// A transfer of a watched handle begins: nothing seen yet.
void answer_watch_start();

// What the watched transfer has seen so far.
answer_seen answer_watch_result();

#endif

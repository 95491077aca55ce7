// A trace of both exchanges, for looking into a failure: what libcurl says
// of the connection (address, TLS version and cipher, the server's
// certificate, reuse), the request and status lines with their headers,
// and the body sizes; never a body, never a secret. Off unless
// FACEMATCH_TRACE asks for it.
#ifndef FACEMATCH_TRACE_H
#define FACEMATCH_TRACE_H

#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

// The trace for the length of a run. Made, it starts the trace
// FACEMATCH_TRACE asks for: none when that is unset, empty or "0";
// standard error for "1"; else a file of that name, made new with mode
// 0600 (it replaces a regular file there, never writes through one). A
// file that cannot be made is reported and the run goes on untraced.
// SECRET, the client secret, never appears in it. Gone, it writes what it
// still holds back (a body's size) and closes the file.
struct trace_run {
    explicit trace_run(const char *secret);
    trace_run(const trace_run &) = delete;
    trace_run &operator=(const trace_run &) = delete;
    ~trace_run();

    // What must never be written, the longest first, so that one inside
    // another cannot leave a piece of it behind.
    std::vector<std::string> secrets;
};

// VALUE (the access token) never appears in the trace from now on.
void trace_secret(std::string_view value);

// While one lives, trace lines are kept back, with their times, rather than
// written: the token reply's own header lines may repeat the token, which
// is known only once the reply is read. Released (or gone), it writes them
// as they are redacted then.
struct trace_hold {
    trace_hold();
    trace_hold(const trace_hold &) = delete;
    trace_hold &operator=(const trace_hold &) = delete;
    ~trace_hold();
    void release();
};

// Traces what libcurl's debug function is given (KIND, SIZE bytes at
// DATA), when there is a trace; else does nothing.
void trace_debug(curl_infotype kind, const char *data, size_t size);

// True when the trace goes to standard error.
bool trace_on_stderr();

// The one place a trace line is formed: SECONDS since the start, MARK ("*"
// libcurl's own words, ">" sent, "<" received) and TEXT, with every one of
// SECRETS (as it is or percent-encoded, in either case), any client_secret or access_token in an address, and the value
// of any Authorization or Cookie header replaced by "***", and what could
// drive a terminal by "?". Ends in a line feed.
std::string trace_line(double seconds, char mark, std::string_view text,
                       const std::vector<std::string> &secrets);

#endif

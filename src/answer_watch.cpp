// Watching what comes back: a byte of an answer is known from the TLS
// records libcurl's debug data shows (libcurl shows neither a status line
// cut short nor the bytes before it), the end of the headers from
// libcurl's header lines, and libcurl's own resend from a second request
// in one transfer.
#include "answer_watch.h"

#include <cstring>

#include "tls_records.h"

namespace {

// One transfer at a time, on one thread. Global, not the handle's: the
// connection outlives the handle.
answer_seen seen;
int requests = 0;
bool interim = false; // the header block under way is a 1xx one

// The TLS messages read since the request went out.
tls_records records;

int on_request(void *handle, char *, char *, int, int)
{
    // A second request in one transfer is libcurl sending it again by
    // itself on a connection of its own; whether it may go is the
    // program's to judge (transfer.h).
    if (++requests > 1) {
        seen.resend_stopped = true;
        return CURL_PREREQFUNC_ABORT;
    }
    // Only OpenSSL's backend hands up the records; under another the bytes
    // before a status line are not seen.
    curl_tlssessioninfo *tls = nullptr;
    seen.known = curl_easy_getinfo(static_cast<CURL *>(handle), CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK &&
                 tls != nullptr && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr;
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char *line, std::size_t size, std::size_t count, void *)
{
    std::size_t length = size * count;
    if (length >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
        const char *space = static_cast<const char *>(std::memchr(line, ' ', length));
        interim = space != nullptr && space + 1 < line + length && space[1] == '1';
        seen.final_status = seen.final_status || !interim;
        seen.headers_ended = false;
    } else if ((length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n')) {
        if (interim) {
            // A whole "100 Continue" is only the go-ahead for the body.
            records = tls_records();
            interim = false;
        } else {
            seen.headers_ended = true;
        }
    }
    return length;
}

} // namespace

void answer_watch_attach(CURL *handle)
{
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_request);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, handle);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
}

void answer_watch_debug(curl_infotype kind, const char *data, std::size_t size)
{
    // What came before the request went out (a handshake) is no answer.
    if (kind == CURLINFO_SSL_DATA_IN && requests == 1 && size > 0)
        tls_records_read(records, reinterpret_cast<const unsigned char *>(data), size);
}

void answer_watch_start()
{
    seen = answer_seen();
    requests = 0;
    interim = false;
    records = tls_records();
}

answer_seen answer_watch_result()
{
    answer_seen result = seen;
    result.any_byte = tls_records_answer(records);
    return result;
}

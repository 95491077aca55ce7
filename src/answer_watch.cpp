// Watching what comes back: a byte of an answer is known from the TLS
// records libcurl's debug data shows (libcurl shows neither a status line
// cut short nor the bytes before it), the end of the headers from
// libcurl's header lines, and libcurl's own resend from a second request
// in one transfer.
#include "answer_watch.h"

#include <cstring>

namespace {

// One transfer at a time, on one thread. Global, not the handle's: the
// connection outlives the handle.
answer_seen seen;
int requests = 0;
bool interim = false; // the header block under way is a 1xx one

// TLS record types (the first byte of a record's header, and under TLS 1.3
// the one byte of the type inside it).
constexpr unsigned char record_application_data = 23;
constexpr std::size_t record_header_length = 5;
// A record header of application data came and what it holds is not told
// yet. Under TLS 1.3 every record's header says application data and the
// type inside it, one byte, comes next; before 1.3 nothing comes for such
// a record, whose bytes are the answer's. So a header left untold when the
// next message comes, or when the transfer is looked at, was an answer's
// (or a 1.3 record cut short: not resent either).
bool header_untold = false;

void tell_header()
{
    if (header_untold)
        seen.any_byte = true;
    header_untold = false;
}

// What libcurl's OpenSSL backend hands up of each TLS message read: the
// record header (5 bytes, the type first, then the version's 3), under
// TLS 1.3 the type inside the record once decrypted (1 byte), and the
// protocol messages (handshake, alert, change cipher spec), never the
// application data itself.
void on_tls_in(const unsigned char *data, std::size_t size)
{
    bool header = size == record_header_length && data[1] == 3;
    if (size == 1 && header_untold) {
        header_untold = false;
        if (data[0] == record_application_data)
            seen.any_byte = true;
        return;
    }
    tell_header();
    header_untold = header && data[0] == record_application_data;
}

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
    header_untold = false;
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
            seen.any_byte = false;
            header_untold = false;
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
        on_tls_in(reinterpret_cast<const unsigned char *>(data), size);
}

void answer_watch_start()
{
    seen = answer_seen();
    requests = 0;
    interim = false;
    header_untold = false;
}

answer_seen answer_watch_result()
{
    answer_seen result = seen;
    result.any_byte = result.any_byte || header_untold;
    return result;
}

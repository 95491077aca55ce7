// Watching what comes back: a byte of an answer is known from the TLS
// records OpenSSL decrypts (libcurl shows neither a status line cut short
// nor the bytes before it), the end of the headers from libcurl's header
// lines, and libcurl's own resend from a second request in one transfer.
#include "answer_watch.h"

#include <cstring>

#include <openssl/ssl.h>

namespace {

// One transfer at a time, on one thread. Global, not the handle's: the
// connection, and with it the TLS callback, outlives the handle.
answer_seen seen;
int requests = 0;
bool interim = false; // the header block under way is a 1xx one

void on_tls_message(int write_p, int, int content_type, const void *buffer, size_t length,
                    SSL *ssl, void *)
{
    if (write_p || length < 1)
        return;
    auto type = *static_cast<const unsigned char *>(buffer);
    // TLS 1.3 hides a record's type inside it: OpenSSL reports it once
    // decrypted. Before 1.3 the record's header says it.
    bool tls13 = SSL_version(ssl) == TLS1_3_VERSION;
    if (type == SSL3_RT_APPLICATION_DATA &&
        content_type == (tls13 ? SSL3_RT_INNER_CONTENT_TYPE : SSL3_RT_HEADER))
        seen.any_byte = true;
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
    curl_tlssessioninfo *tls = nullptr;
    if (curl_easy_getinfo(static_cast<CURL *>(handle), CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK &&
        tls != nullptr && tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals != nullptr) {
        // This replaces libcurl's own TLS lines in the trace from here on;
        // the handshake's are written already.
        SSL_set_msg_callback(static_cast<SSL *>(tls->internals), on_tls_message);
        seen.known = true;
    }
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

void answer_watch_start()
{
    seen = answer_seen();
    requests = 0;
    interim = false;
}

answer_seen answer_watch_result()
{
    return seen;
}

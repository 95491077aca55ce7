// What the TLS messages read of a connection tell of an answer: whether
// any byte of application data came.
#ifndef FACEMATCH_TLS_RECORDS_H
#define FACEMATCH_TLS_RECORDS_H

#include <cstddef>

struct tls_records {
    // A record of application data came.
    bool answer_byte = false;
    // A record header that says application data came, and what the record
    // holds is not told yet.
    bool header_untold = false;
};

// Takes in one message as libcurl's OpenSSL backend hands it up (its
// CURLINFO_SSL_DATA_IN): a record header (5 bytes, its type first, then
// the version's 3), under TLS 1.3 the type inside the record once
// decrypted (1 byte), or a protocol message (handshake, alert, change
// cipher spec); never the application data itself.
void tls_records_read(tls_records &records, const unsigned char *message, std::size_t size);

// Whether what was read holds a byte of application data. Under TLS 1.3
// every record's header says application data and the type inside comes
// next; before 1.3 nothing comes after such a header, whose record holds
// the answer's bytes. A header left untold counts (before 1.3 a record of
// the answer; under 1.3 a record cut short, which is no less an answer
// begun).
bool tls_records_answer(const tls_records &records);

#endif

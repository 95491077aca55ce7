// Reading TLS messages for application data, under TLS 1.3 and before.
#include "tls_records.h"

namespace {

constexpr unsigned char application_data = 23;
constexpr std::size_t header_length = 5;

} // namespace

void tls_records_read(tls_records &records, const unsigned char *message, std::size_t size)
{
    if (size == 0)
        return;
    if (size == 1 && records.header_untold) {
        // TLS 1.3: the type inside the record just read.
        records.header_untold = false;
        records.answer_byte = records.answer_byte || message[0] == application_data;
        return;
    }
    // Anything else after a header untold: that record was application
    // data, before 1.3.
    records.answer_byte = records.answer_byte || records.header_untold;
    records.header_untold = size == header_length && message[0] == application_data && message[1] == 3;
}

bool tls_records_answer(const tls_records &records)
{
    return records.answer_byte || records.header_untold;
}

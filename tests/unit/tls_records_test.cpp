// Application data found in the TLS messages libcurl hands up after a
// request, as libcurl 7.88 with OpenSSL 3 gives them under each version.
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "tls_records.h"

namespace {

using message = std::vector<unsigned char>;

// A handshake message: its type, its length, a body of zeros.
message handshake(unsigned char type, std::size_t length)
{
    // Of the three length bytes TLS gives a handshake message, the first stays 0 here, so length
    // must be below 65536. For 229 the four bytes are type, 0, 0, 229.
    message m{type, 0, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    m.resize(4 + length);
    return m;
}

// A record header: its type, TLS 1.2's version on the wire, its length.
message header(unsigned char type, unsigned length)
{
    // The length is big-endian: 4253 becomes 16, 157, as 16 * 256 + 157.
    return {type, 3, 3, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

const message close_notify{1, 0};
// Under TLS 1.3: a header (always "application data") and the type inside.
const std::vector<message> ticket13{header(23, 250), {22}, handshake(4, 229)};
// The outer type is 23 here as in ticket13, so only the one-byte message after the header tells an
// answer from a ticket.
const std::vector<message> answer13{header(23, 4253), {23}};
const std::vector<message> alert13{header(23, 19), {21}, close_notify};

std::vector<message> joined(std::initializer_list<std::vector<message>> parts)
{
    std::vector<message> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct records_case {
    const char *what;
    std::vector<message> messages;
    bool answer;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// records_case.
void PrintTo(const records_case &row, std::ostream *out)
{
    *out << row.what;
}

class records : public ::testing::TestWithParam<records_case> {};

TEST_P(records, tell_an_answer)
{
    const records_case &row = GetParam();
    // The reader carries state from one message to the next, so each row gets a new one.
    tls_records read;
    for (const message &m : row.messages)
        tls_records_read(read, m.data(), m.size());
    EXPECT_EQ(tls_records_answer(read), row.answer) << row.what;
}

// A type 23 header with no inner type after it counts as an answer, for that is how one appears
// under 1.2; a 1.3 header left alone at the end therefore gives true as well. The last row's
// second message has five bytes and starts with 23, but holds 0, 0 where a header has 3, 3. Tests
// are named by index, as names may not hold spaces or colons.
INSTANTIATE_TEST_SUITE_P(table, records, ::testing::Values(
    records_case{"nothing read", {}, false},
    records_case{"1.3: session tickets only", joined({ticket13, ticket13}), false},
    records_case{"1.3: a record of the answer", answer13, true},
    records_case{"1.3: tickets, then the answer", joined({ticket13, ticket13, answer13}), true},
    records_case{"1.3: the answer, then close notify", joined({answer13, alert13}), true},
    records_case{"1.3: close notify only", alert13, false},
    records_case{"1.3: a key update", {header(23, 22), {22}, handshake(24, 1)}, false},
    records_case{"1.3: the middlebox change cipher spec", {header(20, 1)}, false},
    records_case{"1.3: a header whose record never came whole", joined({ticket13, {header(23, 100)}}), true},
    records_case{"1.2: a record of the answer", {header(23, 4162)}, true},
    records_case{"1.2: the answer, then close notify", {header(23, 4162), header(21, 26), close_notify}, true},
    records_case{"1.2: two records of the answer", {header(23, 16408), header(23, 100)}, true},
    records_case{"1.2: close notify only", {header(21, 26), close_notify}, false},
    records_case{"1.2: a hello request", {header(22, 4), handshake(0, 0)}, false},
    records_case{"1.2: a change cipher spec", {header(20, 1), {1}}, false},
    records_case{"a 5-byte message of type 23 that is no header", {header(21, 26), {23, 0, 0, 1, 0}}, false}),
    [](const ::testing::TestParamInfo<records_case> &info) { return std::to_string(info.index); });

} // namespace

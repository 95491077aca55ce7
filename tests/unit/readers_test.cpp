// The reply readers: what a token reply and a face-match reply yield.
#include <cctype>
#include <cmath>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "reply.h"
#include "service.h"
#include "verdict.h"

namespace {

// Test names from a row's description: letters and digits, the rest as "_".
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row> &info)
{
    // GoogleTest accepts only letters, digits and underscores here and wants names unique within a
    // suite, so two descriptions must differ in more than punctuation: "not JSON" and "not-JSON"
    // would both become not_JSON.
    std::string name = info.param.what;
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// One reply and the token it must yield; an empty token means that none is to be found. The
// description also becomes the test's name through row_name.
struct token_case {
    const char *what;
    std::string reply;
    std::string token;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it a failure would print the row as raw bytes.
void PrintTo(const token_case &row, std::ostream *out)
{
    *out << row.what;
}

class access_token_reply : public ::testing::TestWithParam<token_case> {};

TEST_P(access_token_reply, yields_token)
{
    SCOPED_TRACE(GetParam().what);
    // Starts as true so that the check below fails unless the reader itself clears it, even for
    // replies that hold no token.
    bool out_of_memory = true;
    EXPECT_EQ(read_access_token(GetParam().reply, &out_of_memory), GetParam().token);
    EXPECT_FALSE(out_of_memory);
}

// Used for both the reply and the expected value of the first row, so the two cannot drift apart.
const std::string token70(70, 'k');

// Member names match in any letter case and the first match wins, even over a later exact one. The
// zero-byte row passes its length, 22, because a plain literal would end at the zero; the reader
// sees only the 20 bytes before it, an object without its closing brace, and yields nothing.
INSTANTIATE_TEST_SUITE_P(table, access_token_reply, ::testing::Values(
    token_case{"plain", R"({"access_token":")" + token70 + R"(","expires_in":86400})", token70},
    token_case{"capitals", R"({"ACCESS_Token":"abc"})", "abc"},
    token_case{"first of two matches", R"({"Access_token":"one","access_token":"two"})", "one"},
    token_case{"trailing text", R"({"access_token":"abc"} {"access_token":"x")", "abc"},
    token_case{"byte-order mark", "\xEF\xBB\xBF  {\"access_token\":\"abc\"}", "abc"},
    token_case{"escapes decoded", R"({"access_token":"a\u0026b\/c"})", "a&b/c"},
    token_case{"long token whole", R"({"access_token":")" + std::string(5000, 't') + R"("})",
               std::string(5000, 't')},
    token_case{"member not a string", R"({"access_token":12345})", ""},
    token_case{"member is an object", R"({"access_token":{"access_token":"x"}})", ""},
    token_case{"no member", R"({"error":"invalid_client"})", ""},
    token_case{"array, not object", R"([{"access_token":"x"}])", ""},
    token_case{"not JSON", "<html>502</html>", ""},
    token_case{"cut short", R"({"access_token":"abc)", ""},
    token_case{"empty", "", ""},
    token_case{"text stops at a zero byte", std::string("{\"access_token\":\"ab\"\0}", 22), ""}),
    row_name<token_case>);

struct match_case {
    const char *what;
    std::string reply;
    std::string shown;
    double score;
};

void PrintTo(const match_case &row, std::ostream *out)
{
    *out << row.what;
}

class faceMatch_reply : public ::testing::TestWithParam<match_case> {};

TEST_P(faceMatch_reply, shows_and_scores)
{
    SCOPED_TRACE(GetParam().what);
    // Neither starting value is expected by a row, so a reader that left one of them untouched
    // would fail, also on the empty reply.
    std::string shown = "stale";
    double score = -1.0;
    // Zero is expected for replies that are not JSON or are empty as well; those differ in the
    // text and score, not in the return value.
    ASSERT_EQ(read_faceMatch_reply(GetParam().reply, shown, &score), 0);
    EXPECT_EQ(shown, GetParam().shown);
    // Exact comparison works because the scores in the table, such as 95.5 and 93, have exact
    // binary forms.
    EXPECT_EQ(score, GetParam().score);
}

INSTANTIATE_TEST_SUITE_P(table, faceMatch_reply, ::testing::Values(
    match_case{"success", R"({"error_msg":"SUCCESS","result":{"score":95.5}})",
               "data:{\n\t\"error_msg\":\t\"SUCCESS\",\n\t\"result\":\t{\n\t\t\"score\":\t95.5\n\t}\n}\n", 95.5},
    match_case{"error reply", R"({"error_code":30,"error_msg":"image 1: no face found","result":null})",
               "data:{\n\t\"error_code\":\t30,\n\t\"error_msg\":\t\"image 1: no face found\",\n\t\"result\":\tnull\n}\n", 0.0},
    match_case{"SUCCESS only as a key", R"({"SUCCESS":1,"result":{"score":93}})",
               "data:{\n\t\"SUCCESS\":\t1,\n\t\"result\":\t{\n\t\t\"score\":\t93\n\t}\n}\n", 93.0},
    match_case{"success is case-sensitive", R"({"msg":"success","result":{"score":93}})",
               "data:{\n\t\"msg\":\t\"success\",\n\t\"result\":\t{\n\t\t\"score\":\t93\n\t}\n}\n", 0.0},
    match_case{"SUCCESS spelt with an escape", R"({"m":"SUC\u0043ESS","result":{"score":93}})",
               "data:{\n\t\"m\":\t\"SUCCESS\",\n\t\"result\":\t{\n\t\t\"score\":\t93\n\t}\n}\n", 93.0},
    match_case{"first score of any case", R"({"m":"SUCCESS","result":{"SCORE":91,"score":50}})",
               "data:{\n\t\"m\":\t\"SUCCESS\",\n\t\"result\":\t{\n\t\t\"SCORE\":\t91,\n\t\t\"score\":\t50\n\t}\n}\n", 91.0},
    match_case{"result not an object", R"({"m":"SUCCESS","result":[{"score":93}]})",
               "data:{\n\t\"m\":\t\"SUCCESS\",\n\t\"result\":\t[{\n\t\t\t\"score\":\t93\n\t\t}]\n}\n", 0.0},
    match_case{"no score", R"({"m":"SUCCESS","result":{}})",
               "data:{\n\t\"m\":\t\"SUCCESS\",\n\t\"result\":\t{\n\t}\n}\n", 0.0},
    match_case{"score a string", R"({"m":"SUCCESS","result":{"score":"99"}})",
               "data:{\n\t\"m\":\t\"SUCCESS\",\n\t\"result\":\t{\n\t\t\"score\":\t\"99\"\n\t}\n}\n", 0.0},
    match_case{"top level an array", R"(["SUCCESS"])", "data:[\"SUCCESS\"]\n", 0.0},
    match_case{"not JSON, shown as received", "Bad Gateway\r\n", "data:Bad Gateway\r\n\n", 0.0},
    match_case{"empty: nothing shown", "", "", 0.0}),
    row_name<match_case>);

TEST(faceMatch_reply_values, huge_exponent_is_infinite_and_similar)
{
    std::string shown;
    double score = 0.0;
    // 1e999 is beyond the largest double, about 1.8e308, so it is read as infinity, which the
    // threshold test at the end counts as similar.
    ASSERT_EQ(read_faceMatch_reply(R"({"m":"SUCCESS","result":{"score":1e999}})", shown, &score), 0);
    EXPECT_TRUE(std::isinf(score));
}

// Both callbacks are append_reply: the reply gathered whole, up to the limit.
TEST(append_reply, gathers_blocks_and_stops_past_the_limit)
{
    reply target{"test reply", {}};
    char block[] = "{\"a\":";
    // The array has a sixth byte, its terminator; passing 5 keeps that out of the gathered text.
    EXPECT_EQ(append_reply(block, 1, 5, &target), 5u);
    char rest[] = "1}";
    EXPECT_EQ(append_reply(rest, 1, 2, &target), 2u);
    EXPECT_EQ(target.text, "{\"a\":1}");

    // Seven bytes are held by now, so this block fills the text to exactly reply_limit, which must
    // still be accepted.
    std::string filler(reply_limit - target.text.size(), 'x');
    EXPECT_EQ(append_reply(filler.data(), 1, filler.size(), &target), filler.size());
    EXPECT_EQ(target.text.size(), reply_limit);
    char one[] = "y";
    testing::internal::CaptureStderr();
    // One byte over the limit: nothing of the block is kept, and the return of 0 instead of 1
    // tells the caller that it was not taken.
    EXPECT_EQ(append_reply(one, 1, 1, &target), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "test reply: larger than 1 MiB, transfer aborted\n");
    EXPECT_EQ(target.text.size(), reply_limit);
}

// A token reply without a usable token, and the whole message expected for it.
struct refusal_case {
    const char *what;
    std::string reply;
    std::string said;
};

void PrintTo(const refusal_case &row, std::ostream *out)
{
    *out << row.what;
}

class token_refusal_reply : public ::testing::TestWithParam<refusal_case> {};

TEST_P(token_refusal_reply, says_what_the_reply_said_safely)
{
    // The second argument holds the client id and the secret, the values to be masked if the reply
    // repeats them.
    EXPECT_EQ(token_refusal(GetParam().reply, {"CLIENT-ID", "S3cr3t-KEY"}), GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(table, token_refusal_reply, ::testing::Values(
    refusal_case{"error and description",
                 R"({"error":"invalid_client","error_description":"unknown client or wrong secret"})",
                 "no access_token (invalid_client: unknown client or wrong secret)"},
    refusal_case{"description only", R"({"error_description":"expired"})", "no access_token (expired)"},
    refusal_case{"error only, any letter case", R"({"ERROR":"server_error"})", "no access_token (server_error)"},
    refusal_case{"members that are not strings", R"({"error":7,"error_description":null})", "no access_token"},
    refusal_case{"empty strings", R"({"error":"","error_description":""})", "no access_token"},
    refusal_case{"no member", R"({"scope":"x"})", "no access_token"},
    refusal_case{"not JSON", "<html>401</html>", "no access_token"},
    refusal_case{"empty", "", "no access_token"},
    refusal_case{"terminal escapes and controls replaced",
                 R"({"error_description":"\u001b[2J\u001b]0;owned\u0007 a\tb\r\n\u007f\u0085"})",
                 "no access_token (?[2J?]0;owned? a?b????" ")"},
    refusal_case{"bytes that are not UTF-8 replaced, UTF-8 kept",
                 "{\"error\":\"\xFF\xC0\xAF \xED\xA0\x80 \xE5\x9B\xBE \xF0\x9F\x98\x80\"}",
                 "no access_token (??? ??? \xE5\x9B\xBE \xF0\x9F\x98\x80)"},
    refusal_case{"the secret repeated, and the client id beside it",
                 R"({"error":"invalid_client","error_description":"bad secret S3cr3t-KEY for CLIENT-ID, S3cr3t-KEY"})",
                 "no access_token (invalid_client: bad secret *** for ***, ***)"},
    refusal_case{"the client id alone is no secret",
                 R"({"error_description":"unknown client CLIENT-ID"})",
                 "no access_token (unknown client CLIENT-ID)"},
    refusal_case{"cut at 200 bytes", R"({"error_description":")" + std::string(10240, 'd') + R"("})",
                 "no access_token (" + std::string(200, 'd') + "...)"},
    refusal_case{"cut before a character that would cross 200 bytes",
                 R"({"error_description":")" + std::string(199, 'd') + "\xE5\x9B\xBE" + R"("})",
                 "no access_token (" + std::string(199, 'd') + "...)"}),
    row_name<refusal_case>);

TEST(verdict, threshold)
{
    // The bound itself does not count: a score has to be above 90.
    EXPECT_FALSE(is_similar(90.0));
    EXPECT_TRUE(is_similar(90.5));
    // The very next double after 90.0, which would fail if the comparison rounded or used a
    // tolerance.
    EXPECT_TRUE(is_similar(std::nextafter(90.0, 100.0)));
    EXPECT_FALSE(is_similar(0.0));
    // NaN compares false with every number, so a test written as "not at most 90" would wrongly
    // let it through.
    EXPECT_FALSE(is_similar(std::nan("")));
    EXPECT_FALSE(is_similar(-HUGE_VAL));
    EXPECT_TRUE(is_similar(HUGE_VAL));
}

} // namespace

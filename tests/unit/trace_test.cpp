// Forming a trace line: nothing secret, nothing that drives a terminal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace.h"

namespace {

// The fixed time and mark make each result start with "1.500000 * "; with no secrets given, only
// what trace_line recognises by itself is hidden.
std::string line(std::string_view text, const std::vector<std::string> &secrets = {})
{
    return trace_line(1.5, '*', text, secrets);
}

TEST(trace_line, stamp_mark_and_line_end)
{
    // The line feed at the end is added by trace_line; the text has none.
    EXPECT_EQ(trace_line(0.25, '>', "Accept: */*", {}), "0.250000 > Accept: */*\n");
}

TEST(trace_line, client_secret_and_token_in_an_address)
{
    // The value ends at the space here, at ] and & in the next two; %23 does not end it, and
    // client_id stays shown.
    EXPECT_EQ(line("GET /oauth/2.0/token?grant_type=client_credentials&client_id=id&client_secret=s%23x HTTP/1.1"),
              "1.500000 * GET /oauth/2.0/token?grant_type=client_credentials&client_id=id&client_secret=*** HTTP/1.1\n");
    EXPECT_EQ(line("h2h3 [:path: /m?access_token=24.abc.def]"), "1.500000 * h2h3 [:path: /m?access_token=***]\n");
    EXPECT_EQ(line("url: 'https://h/m?access_token=t&x=1#f'"), "1.500000 * url: 'https://h/m?access_token=***&x=1#f'\n");
    EXPECT_EQ(line("a?access_token=t1 b?access_token=t2"), "1.500000 * a?access_token=*** b?access_token=***\n");
}

// The whole value goes, Bearer and the cookie's Path too, but a closing ] stays. The name is
// matched in either case and kept as written, and a space follows the colon even where the text
// had none.
TEST(trace_line, authorization_and_cookie_headers)
{
    EXPECT_EQ(line("Authorization: Bearer abc"), "1.500000 * Authorization: ***\n");
    EXPECT_EQ(line("proxy-AUTHORIZATION:Basic eA=="), "1.500000 * proxy-AUTHORIZATION: ***\n");
    EXPECT_EQ(line("h2h3 [authorization: Bearer abc]"), "1.500000 * h2h3 [authorization: ***]\n");
    EXPECT_EQ(line("Set-Cookie: session=abc; Path=/"), "1.500000 * Set-Cookie: ***\n");
}

TEST(trace_line, every_secret_anywhere_the_longer_first)
{
    // Were "secret" replaced first, "secretvalue" would come out as "***value".
    std::vector<std::string> secrets = {"secretvalue", "secret", "tok"};
    EXPECT_EQ(line("X-Echo: secretvalue, tok and secret", secrets), "1.500000 * X-Echo: ***, *** and ***\n");
}

// A secret or token a service echoes in any percent-encoding: every
// character as it is or as %XX, with hex digits of either case.
TEST(trace_line, every_secret_in_every_percent_encoding)
{
    // A match must cover the whole secret: in the last three rows a near miss leaves the text as
    // it was, since %2F is a slash and not the dot.
    const std::vector<std::string> secrets = {"Sk1.tok en"};
    struct {
        const char *what, *text, *shown;
    } cases[] = {
        {"as it is", "X: Sk1.tok en", "X: ***"},
        {"every character, upper-case hex", "X: %53%6B%31%2E%74%6F%6B%20%65%6E", "X: ***"},
        {"every character, lower-case hex", "X: %53%6b%31%2e%74%6f%6b%20%65%6e", "X: ***"},
        {"some characters, mixed case", "X: S%6b1%2Etok%20en", "X: ***"},
        {"a space as +", "X: Sk1.tok+en", "X: ***"},
        {"twice, in two forms", "a=Sk1.tok%20en&b=%53k1.tok+en", "a=***&b=***"},
        {"one character wrong: shown", "X: Sk1.tok%20eN", "X: Sk1.tok%20eN"},
        {"a cut %-escape: shown", "X: Sk1.tok%2", "X: Sk1.tok%2"},
        {"an escape of another character: shown", "X: Sk1%2Ftok en", "X: Sk1%2Ftok en"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line(c.text, secrets), std::string("1.500000 * ") + c.shown + "\n") << c.what;
}

TEST(trace_line, nothing_that_drives_a_terminal)
{
    EXPECT_EQ(line("Server: evil\x1b]0;title\x07\r"), "1.500000 * Server: evil?]0;title??\n");
    // A line feed within the text becomes ?, so one call gives one line.
    EXPECT_EQ(line("a\nb"), "1.500000 * a?b\n");
}

// Were the tab turned into ? first, the text would read a?b and no longer match the secret.
TEST(trace_line, secret_hidden_before_control_characters_are_replaced)
{
    // A secret with a control character in it is still found whole.
    EXPECT_EQ(line("x: a\tb", {"a\tb"}), "1.500000 * x: ***\n");
}

} // namespace

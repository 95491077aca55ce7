// The keys file's place and its text.
#include <cctype>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "keys.h"

namespace {

using namespace std::string_literals;

// Checks which place is chosen for the keys file and what is read from its text. The place tests
// pass a map wrapped as a lookup function, so they need not change the process's own environment.
// The text tests are rows of one table, each run through the same parameterised body and named
// after its label.
environment_lookup environment(std::map<std::string, std::string> values)
{
    // The closure owns the map, and the pointers it returns point into that map, so they last only
    // as long as the closure. An absent name gives null, while a name set to nothing gives an
    // empty string.
    return [values = std::move(values)](const char *name) -> const char * {
        auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
}

TEST(keys_file_place, FACEMATCH_KEYS_first_and_named)
{
    keys_file file = keys_file_place(environment(
        {{"FACEMATCH_KEYS", "k"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}));
    EXPECT_EQ(file.path, "k");
    EXPECT_EQ(file.shown, "k");
    EXPECT_TRUE(file.named);
}

TEST(keys_file_place, XDG_CONFIG_HOME_before_HOME)
{
    keys_file file = keys_file_place(environment({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}));
    EXPECT_EQ(file.path, "/x/facematch/keys");
    EXPECT_EQ(file.shown, "/x/facematch/keys");
    EXPECT_FALSE(file.named);
}

TEST(keys_file_place, empty_or_relative_XDG_CONFIG_HOME_ignored)
{
    for (const char *config : {"", "relative/dir"}) {
        // Both values fall through to HOME. The path to open has HOME filled in, while the one to
        // show keeps the tilde.
        keys_file file = keys_file_place(environment({{"XDG_CONFIG_HOME", config}, {"HOME", "/h"}}));
        EXPECT_EQ(file.path, "/h/.config/facematch/keys") << config;
        EXPECT_EQ(file.shown, "~/.config/facematch/keys") << config;
    }
}

TEST(keys_file_place, nowhere_without_HOME)
{
    EXPECT_EQ(keys_file_place(environment({})).path, "");
    EXPECT_EQ(keys_file_place(environment({{"HOME", ""}})).path, "");
}

struct text_case {
    const char *what;
    std::string text;
    // An error starts with the line number, counted from 1 with blank and comment lines included:
    // "\n\nsecret = x\n" fails at 3.
    std::string error;  // empty: read
    // These tell an empty value from an absent one: "client_id =" expects has_id true with an
    // empty id.
    bool has_id, has_secret;
    std::string id, secret;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// text_case.
void PrintTo(const text_case &row, std::ostream *out)
{
    *out << row.what;
}

class keys_text : public ::testing::TestWithParam<text_case> {};

TEST_P(keys_text, reads)
{
    const text_case &row = GetParam();
    file_keys found;
    EXPECT_EQ(read_keys_text(row.text, found), row.error) << row.what;
    // After an error the keys are not compared, so the false and empty fields in error rows
    // promise nothing about what was stored before the bad line.
    if (!row.error.empty())
        return;
    EXPECT_EQ(found.has_id, row.has_id) << row.what;
    EXPECT_EQ(found.has_secret, row.has_secret) << row.what;
    EXPECT_EQ(found.id, row.id) << row.what;
    EXPECT_EQ(found.secret, row.secret) << row.what;
}

// The zero byte row needs its s suffix: a plain literal would end at the zero and the row would no
// longer test it.
INSTANTIATE_TEST_SUITE_P(table, keys_text, ::testing::Values(
    text_case{"both", "client_id = a\nclient_secret = b\n", "", true, true, "a", "b"},
    text_case{"no spaces, no final line end", "client_secret=b\nclient_id=a", "", true, true, "a", "b"},
    text_case{"spaces and tabs around", " \tclient_id\t=\t a b \t\r\n", "", true, false, "a b", ""},
    text_case{"equals sign in the value", "client_secret = a=b==\n", "", false, true, "", "a=b=="},
    text_case{"hash inside a value is the value's", "client_id = a#b\n", "", true, false, "a#b", ""},
    text_case{"comments and blank lines", "# keys\n\n   \n  # more\nclient_id = a\n", "", true, false, "a", ""},
    text_case{"empty value", "client_id =\n", "", true, false, "", ""},
    text_case{"empty text", "", "", false, false, "", ""},
    text_case{"no equals sign", "client_id = a\nclient_secret b\n", "2: not a \"name = value\" line", false, false, "", ""},
    text_case{"unknown name", "\n\nsecret = x\n", "3: the name is neither client_id nor client_secret", false, false, "", ""},
    text_case{"name in capitals", "CLIENT_ID = x\n", "1: the name is neither client_id nor client_secret", false, false, "", ""},
    text_case{"id twice", "client_id = a\nclient_id = a\n", "2: a second client_id", false, false, "", ""},
    text_case{"secret twice", "client_secret = a\n#\nclient_secret = b\n", "3: a second client_secret", false, false, "", ""},
    text_case{"control character", "client_secret = a\x1b[2Jb\n", "1: a control character in the value", false, false, "", ""},
    text_case{"lone carriage return inside", "client_secret = a\rb\n", "1: a control character in the value", false, false, "", ""},
    text_case{"zero byte", "client_id = a\nclient_secret = b\0c\n"s, "2: a zero byte", false, false, "", ""}),
    [](const ::testing::TestParamInfo<text_case> &info) {
        // GoogleTest accepts only letters, digits and underscores here, and names must be unique:
        // "id twice" becomes id_twice, so labels differing only in punctuation would clash.
        std::string name = info.param.what;
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

} // namespace

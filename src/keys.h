// The program's keys: from the environment, and for each one not set there
// from a private keys file a person writes with an editor.
#ifndef FACEMATCH_KEYS_H
#define FACEMATCH_KEYS_H

#include <functional>
#include <string>
#include <string_view>

// Looks up an environment variable: NULL when it is not set.
using environment_lookup = std::function<const char *(const char *)>;

// Where the keys file is: PATH to open, SHOWN as messages name it ("~/..."
// for the default under HOME), NAMED when FACEMATCH_KEYS gave it (its
// absence is then an error). PATH is empty when no place can be formed
// (FACEMATCH_KEYS, XDG_CONFIG_HOME and HOME all unset).
struct keys_file {
    std::string path;
    std::string shown;
    bool named = false;
};

// $FACEMATCH_KEYS, else $XDG_CONFIG_HOME/facematch/keys (when absolute),
// else ~/.config/facematch/keys.
keys_file keys_file_place(const environment_lookup &getenv);

// What a keys file holds: each key, when a line gives it.
struct file_keys {
    bool has_id = false;
    bool has_secret = false;
    std::string id;
    std::string secret;
};

// Reads TEXT, the file's bytes: "client_id = VALUE" and "client_secret =
// VALUE" lines (spaces and tabs around "=" and the line optional, a line
// end of "\r\n" too), blank lines and "#" comments. Empty on success, else
// "LINE: cause" for the first line that cannot be read; no value is ever
// part of it.
std::string read_keys_text(std::string_view text, file_keys &found);

// The keys the run uses: the environment's own strings, or those of FILE.
// With both in the environment nothing is allocated.
struct program_keys {
    const char *AK = nullptr;
    const char *SK = nullptr;
    file_keys file;
};

// Finds both keys: FACEMATCH_AK and FACEMATCH_SK win, the keys file fills
// in what they leave unset (it is read only then). False after one line on
// standard error saying why a key is missing or the file was refused.
bool find_keys(program_keys &keys, const environment_lookup &getenv);

#endif

// The keys from the environment and the keys file. The file is taken only
// when it is what ssh asks of a private key: a regular file of the user's
// own that nobody else may read or write. Nothing read from it is ever
// part of a message.
#include "keys.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"

namespace {

// A keys file holds two short lines; anything larger is no keys file.
constexpr std::size_t largest_file = 64 * 1024;

// A key's state: 0 set, 1 not set, 2 empty.
int key_state(const char *value)
{
    return value == nullptr ? 1 : *value == '\0' ? 2 : 0;
}

// What is said when a key is missing, by the states of FACEMATCH_AK and
// FACEMATCH_SK; NULL when both are set.
const char *const missing_keys[3][3] = {
    {nullptr, "FACEMATCH_SK is not set", "FACEMATCH_SK is empty"},
    {"FACEMATCH_AK is not set", "FACEMATCH_AK and FACEMATCH_SK are not set",
     "FACEMATCH_AK is not set and FACEMATCH_SK is empty"},
    {"FACEMATCH_AK is empty", "FACEMATCH_AK is empty and FACEMATCH_SK is not set",
     "FACEMATCH_AK and FACEMATCH_SK are empty"},
};

std::string_view trimmed(std::string_view text)
{
    std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool has_control(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// One line of the file; empty when it is read, else why not.
const char *read_line(std::string_view line, file_keys &found)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    line = trimmed(line);
    if (line.empty() || line.front() == '#')
        return nullptr;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return "not a \"name = value\" line";
    std::string_view name = trimmed(line.substr(0, equals));
    std::string_view value = trimmed(line.substr(equals + 1));
    bool id = name == "client_id";
    if (!id && name != "client_secret")
        return "the name is neither client_id nor client_secret";
    bool &has = id ? found.has_id : found.has_secret;
    if (has)
        return id ? "a second client_id" : "a second client_secret";
    if (has_control(value))
        return "a control character in the value";
    has = true;
    (id ? found.id : found.secret) = value;
    return nullptr;
}

// Closes the descriptor it holds.
struct descriptor {
    int fd;
    ~descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The file's text, read from the descriptor whose file was checked. False
// after its one message.
bool read_file(const keys_file &file, std::string &text, bool &absent)
{
    // Not blocking: a FIFO planted at the name must be refused, not waited
    // on. Links are followed (dotfiles are often linked); what is checked
    // is the file the descriptor holds, so the check and the read are of
    // one file.
    descriptor opened{open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (opened.fd < 0) {
        if (!file.named && (errno == ENOENT || errno == ENOTDIR)) {
            absent = true;
            return true;
        }
        report(file.shown, std::strerror(errno));
        return false;
    }
    struct stat status;
    if (fstat(opened.fd, &status) != 0) {
        report(file.shown, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        report(file.shown, "not a regular file");
        return false;
    }
    if (status.st_uid != geteuid()) {
        report(file.shown, "owned by another user");
        return false;
    }
    if ((status.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        char cause[96];
        std::snprintf(cause, sizeof cause,
                      "may be read or written by group or others (mode %04o; chmod 600 it)",
                      static_cast<unsigned>(status.st_mode & 07777));
        report(file.shown, cause);
        return false;
    }
    char block[4096];
    for (;;) {
        ssize_t got = read(opened.fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            report(file.shown, std::strerror(errno));
            return false;
        }
        if (got == 0)
            return true;
        if (text.size() + static_cast<std::size_t>(got) > largest_file) {
            report(file.shown, "larger than 64 KiB: not a keys file");
            return false;
        }
        text.append(block, static_cast<std::size_t>(got));
    }
}

// ", and FILE has no client_secret" and the like, for the keys the
// environment left unset and the file did not give; empty when there is
// nothing to say about the file.
std::string where_looked(const keys_file &file, bool absent, const file_keys &found,
                         bool need_id, bool need_secret)
{
    if (file.path.empty() || (!need_id && !need_secret))
        return {};
    if (absent)
        return ", and there is no " + file.shown;
    std::string said = ", and " + file.shown + " has ";
    auto lack = [&](bool has, const char *name) {
        return std::string(has ? "an empty " : "no ") + name;
    };
    if (need_id)
        said += lack(found.has_id, "client_id");
    if (need_id && need_secret)
        said += " and ";
    if (need_secret)
        said += lack(found.has_secret, "client_secret");
    return said;
}

} // namespace

keys_file keys_file_place(const environment_lookup &getenv)
{
    const std::string tail = "/facematch/keys";
    if (const char *named = getenv("FACEMATCH_KEYS"))
        return {named, named, true};
    // As the XDG base directory rules have it: an empty or relative value is
    // ignored.
    const char *config = getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return {config + tail, config + tail, false};
    const char *home = getenv("HOME");
    if (home != nullptr && home[0] != '\0')
        return {home + ("/.config" + tail), "~/.config" + tail, false};
    return {};
}

std::string read_keys_text(std::string_view text, file_keys &found)
{
    std::size_t number = 1;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.find('\0') != std::string_view::npos)
            return std::to_string(number) + ": a zero byte";
        if (const char *cause = read_line(line, found))
            return std::to_string(number) + ": " + cause;
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
        ++number;
    }
    return {};
}

bool find_keys(program_keys &keys, const environment_lookup &getenv)
{
    const char *AK = getenv("FACEMATCH_AK");
    const char *SK = getenv("FACEMATCH_SK");
    keys_file file;
    file_keys &found = keys.file;
    bool absent = false;
    if (AK == nullptr || SK == nullptr) {
        if (const char *named = getenv("FACEMATCH_KEYS"); named != nullptr && *named == '\0') {
            report("facematch", "FACEMATCH_KEYS is empty");
            return false;
        }
        file = keys_file_place(getenv);
        std::string text;
        if (!file.path.empty()) {
            if (!read_file(file, text, absent))
                return false;
            std::string bad = read_keys_text(text, found);
            // The text held the keys: no copy of it is left behind.
            for (volatile char &c : text)
                c = '\0';
            if (!bad.empty()) {
                std::size_t colon = bad.find(':');
                report(file.shown + ":" + bad.substr(0, colon), bad.substr(colon + 2));
                return false;
            }
        }
    }
    // A key unset in the environment and given, not empty, by the file.
    bool id_from_file = AK == nullptr && found.has_id && !found.id.empty();
    bool secret_from_file = SK == nullptr && found.has_secret && !found.secret.empty();
    int id_state = id_from_file ? 0 : key_state(AK);
    int secret_state = secret_from_file ? 0 : key_state(SK);
    if (const char *said = missing_keys[id_state][secret_state]) {
        report("facematch", said + where_looked(file, absent, found, id_state == 1, secret_state == 1));
        return false;
    }
    keys.AK = id_from_file ? found.id.c_str() : AK;
    keys.SK = secret_from_file ? found.secret.c_str() : SK;
    return true;
}

// The trace: libcurl's debug callback, each line it gives redacted as it is
// formed and written whole, body bytes only counted.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output.h"
#include "private_file.h"
#include "shown.h"
#include "write.h"

namespace {

// Where the trace goes; -1 for nowhere.
int trace_fd = -1;
bool to_stderr = false;
double started = 0.0;
// The run being traced, while there is one.
trace_run *active = nullptr;

// Body bytes counted but not yet written, each way: one line for a run of
// blocks. A body sent after "100 Continue" is still one body.
curl_off_t sent_pending = 0;
curl_off_t received_pending = 0;

double seconds_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// VALUE as it stands in an address (as append_escaped writes it).
std::string escaped(std::string_view value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain || c == '-' || c == '.' || c == '_' || c == '~') {
            text += c;
        } else {
            text += '%';
            text += hex[byte >> 4];
            text += hex[byte & 15];
        }
    }
    return text;
}

// Every "NAME=value" in an address, as the value runs to its delimiter.
void hide_parameter(std::string &text, std::string_view name)
{
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        std::size_t value = at + name.size();
        std::size_t end = text.find_first_of("&# \t\"'<>[]", value);
        if (end == std::string::npos)
            end = text.size();
        text.replace(value, end - value, "***");
    }
}

// The value of a header NAME ("authorization:"), in a header line and in
// libcurl's HTTP/2 info lines ("[authorization: Bearer x]").
void hide_header(std::string &text, std::string_view name)
{
    std::string lower(text);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::size_t at = lower.find(name);
    if (at == std::string::npos)
        return;
    std::size_t value = at + name.size();
    std::size_t bracket = lower.rfind('[', at);
    std::size_t end = bracket != std::string::npos ? lower.rfind(']') : std::string::npos;
    if (end == std::string::npos || end < value)
        end = text.size();
    text.replace(value, end - value, " ***");
}

void write_line(char mark, std::string_view text)
{
    write_all(trace_fd, trace_line(seconds_now() - started, mark, text, active->secrets));
}

void flush_count(curl_off_t &pending, char mark)
{
    if (pending == 0)
        return;
    char text[64];
    std::snprintf(text, sizeof text, "[body: %lld bytes]", static_cast<long long>(pending));
    pending = 0;
    write_line(mark, text);
}

void flush_bodies()
{
    flush_count(sent_pending, '>');
    flush_count(received_pending, '<');
}

// Each line of a block libcurl hands over (a header block holds several).
void write_lines(char mark, std::string_view block)
{
    while (!block.empty()) {
        std::size_t end = block.find('\n');
        std::string_view line = block.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The blank line that ends a header block says nothing.
        if (!line.empty())
            write_line(mark, line);
        if (end == std::string_view::npos)
            break;
        block.remove_prefix(end + 1);
    }
}

int on_debug(CURL *, curl_infotype kind, char *data, size_t size, void *)
{
    try {
        switch (kind) {
        case CURLINFO_DATA_OUT:
            sent_pending += static_cast<curl_off_t>(size);
            return 0;
        case CURLINFO_DATA_IN:
            flush_count(sent_pending, '>');
            received_pending += static_cast<curl_off_t>(size);
            return 0;
        case CURLINFO_HEADER_IN:
            // A "100 Continue" comes between the pieces of the body sent.
            flush_count(received_pending, '<');
            write_lines('<', std::string_view(data, size));
            return 0;
        case CURLINFO_HEADER_OUT:
        case CURLINFO_TEXT:
            flush_bodies();
            write_lines(kind == CURLINFO_TEXT ? '*' : '>', std::string_view(data, size));
            return 0;
        default:
            return 0; // TLS records: nothing a person reads
        }
    } catch (const std::bad_alloc &) {
        // A line lost from the trace; the transfer goes on.
    }
    return 0;
}

// Makes the trace file PATH new: a name of its own beside it, made with
// O_EXCL and not through a link, then put in PATH's place. -1 after the
// reason was reported.
int make_trace_file(const std::string &path)
{
    // Only a regular file is replaced: a link or a device at PATH (say
    // /dev/stderr) is no place for it.
    int there = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (there >= 0) {
        struct stat status;
        bool regular = fstat(there, &status) == 0 && S_ISREG(status.st_mode);
        close(there);
        if (!regular) {
            report(path, "not a regular file; the trace replaces only a regular file");
            return -1;
        }
    }
    std::string temporary;
    int fd = create_beside(path, temporary);
    if (fd < 0) {
        report(path, std::strerror(errno));
        return -1;
    }
    bool renamed = rename(temporary.c_str(), path.c_str()) == 0;
    int error = errno;
    if (!renamed)
        unlink(temporary.c_str());
    forget_temporary(temporary);
    if (!renamed) {
        close(fd);
        report(path, std::strerror(error));
        return -1;
    }
    return fd;
}

} // namespace

std::string trace_line(double seconds, char mark, std::string_view text,
                       const std::vector<std::string> &secrets)
{
    std::string line(text);
    for (const std::string &secret : secrets)
        hide(line, secret);
    hide_parameter(line, "client_secret=");
    hide_parameter(line, "access_token=");
    hide_header(line, "authorization:");
    hide_header(line, "cookie:");
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.6f %c ", seconds, mark);
    return stamp + printable(line, false) + "\n";
}

trace_run::trace_run(const char *secret)
{
    const char *setting = std::getenv("FACEMATCH_TRACE");
    if (setting == nullptr || *setting == '\0' || std::strcmp(setting, "0") == 0)
        return;
    started = seconds_now();
    if (std::strcmp(setting, "1") == 0) {
        trace_fd = STDERR_FILENO;
        to_stderr = true;
    } else {
        trace_fd = make_trace_file(setting);
    }
    if (trace_fd < 0)
        return;
    active = this;
    if (secret != nullptr)
        trace_secret(secret);
}

trace_run::~trace_run()
{
    if (active != this)
        return;
    try {
        flush_bodies();
    } catch (const std::bad_alloc &) {
    }
    if (!to_stderr)
        close(trace_fd);
    trace_fd = -1;
    active = nullptr;
}

void trace_secret(std::string_view value)
{
    // Untraced, there is nothing to keep it from.
    if (active == nullptr || value.empty())
        return;
    std::vector<std::string> &secrets = active->secrets;
    for (std::string form : {std::string(value), escaped(value)})
        if (std::find(secrets.begin(), secrets.end(), form) == secrets.end())
            secrets.push_back(std::move(form));
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
}

void trace_attach(CURL *handle)
{
    if (active == nullptr)
        return;
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

bool trace_on_stderr()
{
    return to_stderr;
}


// The trace: libcurl's debug callback, each line it gives redacted as it is
// formed and written whole, body bytes only counted.
#include "trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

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

// The value of the hex digit C, or -1.
int hex_value(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// How many bytes of TEXT from AT spell SECRET, each of its characters as
// it is or percent-encoded (either case of hex digits; a space also as
// "+"); 0 when they do not.
std::size_t spelt_at(std::string_view text, std::size_t at, std::string_view secret)
{
    std::size_t i = at;
    for (char c : secret) {
        if (i + 2 < text.size() && text[i] == '%' && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0 &&
            static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])) == c)
            i += 3;
        else if (i < text.size() && (text[i] == c || (c == ' ' && text[i] == '+')))
            ++i;
        else
            return 0;
    }
    return i - at;
}

// Replaces SECRET in TEXT by "***" wherever it is spelt, in any
// percent-encoding.
void hide_spelt(std::string &text, std::string_view secret)
{
    if (secret.empty())
        return;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::size_t length = spelt_at(text, at, secret);
        if (length > 0) {
            text.replace(at, length, "***");
            at += 2;
        }
    }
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

// Lines kept back while a trace_hold lives: when, which way, what.
struct held_line {
    double seconds;
    char mark;
    std::string text;
};
// Made by a trace_hold and freed when it is released: no object of static
// storage that needs destroying at exit.
std::vector<held_line> *held = nullptr;

void write_line(char mark, std::string_view text)
{
    double seconds = seconds_now() - started;
    if (held != nullptr)
        held->push_back({seconds, mark, std::string(text)});
    else
        write_all(trace_fd, trace_line(seconds, mark, text, active->secrets));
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

void write_debug(curl_infotype kind, const char *data, size_t size)
{
    try {
        switch (kind) {
        case CURLINFO_DATA_OUT:
            sent_pending += static_cast<curl_off_t>(size);
            return;
        case CURLINFO_DATA_IN:
            flush_count(sent_pending, '>');
            received_pending += static_cast<curl_off_t>(size);
            return;
        case CURLINFO_HEADER_IN:
            // A "100 Continue" comes between the pieces of the body sent.
            flush_count(received_pending, '<');
            write_lines('<', std::string_view(data, size));
            return;
        case CURLINFO_HEADER_OUT:
        case CURLINFO_TEXT:
            flush_bodies();
            write_lines(kind == CURLINFO_TEXT ? '*' : '>', std::string_view(data, size));
            return;
        default:
            return; // TLS records: nothing a person reads
        }
    } catch (const std::bad_alloc &) {
        // A line lost from the trace; the transfer goes on.
    }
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
        hide_spelt(line, secret);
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
    // Every encoding of it is found when a line is formed.
    if (std::find(secrets.begin(), secrets.end(), value) == secrets.end())
        secrets.emplace_back(value);
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
}

trace_hold::trace_hold()
{
    // Without memory for it, lines are written as they come.
    if (active != nullptr && held == nullptr)
        held = new (std::nothrow) std::vector<held_line>;
}

trace_hold::~trace_hold()
{
    release();
}

void trace_hold::release()
{
    std::vector<held_line> *lines = held;
    if (lines == nullptr)
        return;
    held = nullptr;
    try {
        for (const held_line &line : *lines)
            write_all(trace_fd, trace_line(line.seconds, line.mark, line.text, active->secrets));
    } catch (const std::bad_alloc &) {
        // The rest of the held lines are lost from the trace; the run goes on.
    }
    delete lines;
}

void trace_debug(curl_infotype kind, const char *data, size_t size)
{
    if (active != nullptr)
        write_debug(kind, data, size);
}

bool trace_on_stderr()
{
    return to_stderr;
}


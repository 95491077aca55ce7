// The progress line: drawn with carriage returns and spaces only, never
// wider than the terminal, at most five times a second, and only after a
// transfer has run for half a second, so quick runs show nothing.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/ioctl.h>
#include <unistd.h>

#include "build_settings.h"
#include "trace.h"
#include "write.h"

namespace {

constexpr double first_after = 0.5;
constexpr double redraw_every = 0.2;
// Phone terminals are narrow: where the terminal cannot say, assume so.
constexpr unsigned fallback_width = 40;

// One transfer at a time, on one thread.
double started = 0.0;
double due = 0.0;
double waiting_since = 0.0;
std::size_t shown = 0;  // columns the line covers now; 0 when none
std::size_t widest = 0; // most columns it covered since it was last blanked

double seconds_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool wanted()
{
    static const bool on = [] {
        const char *setting = std::getenv("FACEMATCH_PROGRESS");
        // A trace on the same terminal would be torn by the line.
        return isatty(STDERR_FILENO) == 1 && !trace_on_stderr() &&
               (setting == nullptr || std::strcmp(setting, "0") != 0);
    }();
    return on;
}

std::size_t terminal_width()
{
    winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return fallback_width;
}

// The line's longest text; wider terminals get no more.
constexpr std::size_t longest = 255;

void draw(const char *text)
{
    // One column short of the width: writing the last column makes some
    // terminals wrap.
    std::size_t room = std::min(terminal_width() - 1, longest);
    std::size_t length = std::min(std::strlen(text), room);
    // Spaces over what is left of a longer line before.
    std::size_t covered = std::min(std::max(length, shown), room);
    char line[longest + 1];
    line[0] = '\r';
    for (std::size_t i = 0; i < covered; ++i)
        line[1 + i] = i < length ? text[i] : ' ';
    write_all(STDERR_FILENO, line, 1 + covered);
    shown = covered;
    // A terminal that narrowed since still shows what was drawn wider.
    widest = std::max(widest, covered);
}

double megabytes(curl_off_t bytes)
{
    return static_cast<double>(bytes) / 1e6;
}

int on_progress(void *handle, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow)
{
    double now = seconds_now();
    if (now < due)
        return 0;
    due = now + redraw_every;

    char text[256];
    curl_off_t ready = 0; // microseconds until the request could go out
    curl_easy_getinfo(static_cast<CURL *>(handle), CURLINFO_PRETRANSFER_TIME_T, &ready);
    if (ready == 0) {
        std::snprintf(text, sizeof text, "facematch: connecting to %s", service_host);
    } else if (ultotal > 0 && ulnow < ultotal) {
        double sending = now - started - static_cast<double>(ready) / 1e6;
        double rate = sending > 0 ? megabytes(ulnow) / sending : 0.0;
        std::snprintf(text, sizeof text, "facematch: sending %.1f of %.1f MB (%d%%), %.1f MB/s",
                      megabytes(ulnow), megabytes(ultotal),
                      static_cast<int>(100 * ulnow / ultotal), rate);
    } else {
        if (waiting_since == 0.0)
            waiting_since = now;
        std::snprintf(text, sizeof text, "facematch: waiting for the answer, %d s",
                      static_cast<int>(now - waiting_since));
    }
    draw(text);
    return 0;
}

} // namespace

void progress_attach(CURL *handle)
{
    if (!wanted())
        return;
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, handle);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

void progress_start()
{
    if (!wanted())
        return;
    started = seconds_now();
    due = started + first_after;
    waiting_since = 0.0;
}

void progress_busy(double seconds_left)
{
    if (!wanted())
        return;
    char text[128];
    std::snprintf(text, sizeof text, "facematch: the service is busy; trying again in %d s",
                  static_cast<int>(seconds_left + 0.999));
    draw(text);
}

void progress_clear()
{
    if (widest == 0)
        return;
    char line[longest + 2];
    line[0] = '\r';
    std::memset(line + 1, ' ', widest);
    line[widest + 1] = '\r';
    write_all(STDERR_FILENO, line, widest + 2);
    shown = widest = 0;
}

// The transfer handles both requests use: the shared connection cache,
// sockets closed on exec and kept alive, the address, the transfer itself.
#include "transfer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "answer_watch.h"
#include "build_settings.h"
#include "output.h"
#include "progress.h"
#include "trace.h"

namespace {

// A peer that vanished (a phone that changed networks) is found by TCP
// keep-alive within two minutes: 20 s idle, then 9 probes 10 s apart. A
// slow but live peer answers the probes and is waited for as long as it
// takes.
constexpr long keepalive_idle = 20;
constexpr long keepalive_interval = 10;
constexpr int keepalive_probes = 9;

int prepare_socket(void *, curl_socket_t socket, curlsocktype)
{
    // libcurl leaves its sockets open across exec: the base64 children
    // would inherit the connection kept for the next request.
    if (fcntl(socket, F_SETFD, FD_CLOEXEC) != 0)
        return CURL_SOCKOPT_ERROR;
#ifdef TCP_KEEPCNT
    int probes = keepalive_probes;
    setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
    return CURL_SOCKOPT_OK;
}

// One debug function for both that read libcurl's debug data: the answer
// watch always, the trace when there is one.
int on_debug(CURL *, curl_infotype kind, char *data, size_t size, void *)
{
    answer_watch_debug(kind, data, size);
    trace_debug(kind, data, size);
    return 0;
}

} // namespace

curl_share_ptr new_connection_share()
{
    curl_share_ptr share(curl_share_init());
    if (share && curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
        share.reset();
    return share;
}

curl_ptr new_transfer(CURLSH *share)
{
    curl_ptr handle(curl_easy_init());
    if (!handle) {
        write_all(STDERR_FILENO, "curl_easy_init() failed.");
        return handle;
    }
    // Without the share the transfer simply opens a connection of its own.
    if (share != nullptr)
        curl_easy_setopt(handle.get(), CURLOPT_SHARE, share);
    // A TLS 1.3 session resumed still takes its round trip, so the cache
    // buys this program nothing, and libcurl 7.88 frees a session twice when
    // memory runs out while storing one.
    curl_easy_setopt(handle.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle.get(), CURLOPT_SOCKOPTFUNCTION, prepare_socket);
    curl_easy_setopt(handle.get(), CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_TCP_KEEPIDLE, keepalive_idle);
    curl_easy_setopt(handle.get(), CURLOPT_TCP_KEEPINTVL, keepalive_interval);
    // A peer that is there but sends nothing, and reads nothing, would hold
    // the run for ever: a transfer where not a byte has moved either way
    // for stall_seconds fails. A slow link still moves its bytes.
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_LOW_SPEED_TIME, stall_seconds);
    answer_watch_attach(handle.get());
    progress_attach(handle.get());
    // Verbose, libcurl hands its debug data (the TLS records among it) to
    // the debug function alone, and writes nothing itself.
    curl_easy_setopt(handle.get(), CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(handle.get(), CURLOPT_VERBOSE, 1L);
    return handle;
}

namespace {

// The ways a connection can end under a request: it failed to send, to
// read, or it closed (over HTTP/2: its stream went with it) before a reply.
bool connection_ended(CURLcode code)
{
    return code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
           code == CURLE_HTTP2_STREAM;
}

// The run's one resend: a request lost with its connection goes once more,
// and only once in the whole run, whatever the tries after a busy answer.
bool resend_spent = false;

// Whether the request just performed may go once more: it went out on a
// kept-alive connection that ended before any byte of an answer (the
// server dropped that connection as the request arrived), and the run's
// one resend is not spent. libcurl, which would send it again by itself
// (and does so after a status line cut short too), is stopped; it had read
// the connection to its end, so the bytes seen tell. A send that failed
// (a large body goes out after the headers) tells only what libcurl read:
// no final status line, at most a 100 Continue.
bool may_resend(CURL *handle, CURLcode code)
{
    if (resend_spent)
        return false;
    answer_seen seen = answer_watch_result();
    if (seen.resend_stopped || code == CURLE_SEND_FAIL_REWIND)
        return seen.known && !seen.any_byte;
    long connects = -1, status = -1;
    curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A 100 Continue is no answer: only the go-ahead for the body.
    return connection_ended(code) && connects == 0 && (status == 0 || status == 100) &&
           !seen.final_status;
}

CURLcode perform_once(CURL *handle)
{
    answer_watch_start();
    progress_start();
    CURLcode code = curl_easy_perform(handle);
    progress_clear();
    return code;
}

// How long a busy service is waited for: at most this many more tries of
// each request, and busy_seconds in the whole run.
constexpr int busy_tries = 3;
const double most_waited = static_cast<double>(busy_seconds);
double waited = 0.0;

bool is_busy(long status)
{
    return status == 429 || status == 503;
}

// Seconds on CLOCK: CLOCK_MONOTONIC for every wait, so that a clock set
// back (or on) meanwhile neither lengthens nor shortens one;
// CLOCK_REALTIME only to read an HTTP date.
double seconds_now(clockid_t clock = CLOCK_MONOTONIC)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The wait a busy answer asks for in its Retry-After (whole seconds, or an
// HTTP date); without a readable one, 1, 2, then 4 s for the TRY-th try,
// with up to a quarter more at random so that many runs told to wait at
// once do not all come back at once.
double busy_wait(CURL *handle, int attempt)
{
    curl_header *header = nullptr;
    if (curl_easy_header(handle, "Retry-After", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
        const char *value = header->value;
        if (*value >= '0' && *value <= '9') {
            double seconds = 0.0;
            for (; *value >= '0' && *value <= '9' && seconds <= most_waited; ++value)
                seconds = seconds * 10 + (*value - '0');
            if (*value == '\0' || seconds > most_waited)
                return seconds;
        } else {
            time_t when = curl_getdate(value, nullptr);
            if (when != -1)
                return std::max(0.0, static_cast<double>(when) - seconds_now(CLOCK_REALTIME));
        }
    }
    double jitter = static_cast<double>(static_cast<long>(seconds_now() * 1e6) % 250) / 1000.0;
    return static_cast<double>(1 << attempt) * (1.0 + jitter);
}

void sleep_for(double seconds)
{
    double until = seconds_now() + seconds;
    for (double left = seconds; left > 0; left = until - seconds_now()) {
        progress_busy(left);
        double step = std::min(left, 0.2);
        timespec pause{static_cast<time_t>(step), static_cast<long>((step - static_cast<double>(static_cast<time_t>(step))) * 1e9)};
        nanosleep(&pause, nullptr);
    }
    progress_clear();
}

void failed(CURLcode code)
{
    write_all(STDERR_FILENO, "curl_easy_perform() failed: ");
    write_all(STDERR_FILENO, curl_easy_strerror(code));
    write_all(STDERR_FILENO, "\n");
    // Otherwise the failure looks like any network's, and the verdict like
    // the service's own.
    static bool hinted = false;
    if (service_host_unset && !hinted) {
        hinted = true;
        report("facematch", "this build has no service host (" FACEMATCH_PLACEHOLDER_HOST
                            " is a placeholder); build it with -DFACEMATCH_SERVICE_HOST=HOST");
    }
}

void said_busy(const char *object, long status, const char *then)
{
    char cause[128];
    std::snprintf(cause, sizeof cause, "the service is busy (%ld); %s", status, then);
    report(object, cause);
}

} // namespace

int perform(CURL *handle, const char *object, const restart_request &restart)
{
    for (int attempt = 0;; ++attempt) {
        CURLcode code = perform_once(handle);
        if (code != CURLE_OK && may_resend(handle, code) && restart && restart(false)) {
            // Nothing of it was answered, so nothing was done: once more,
            // whole, on a connection of its own.
            resend_spent = true;
            curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
            code = perform_once(handle);
            curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 0L);
        }
        answer_seen seen = answer_watch_result();
        if ((code == CURLE_ABORTED_BY_CALLBACK && seen.resend_stopped) || code == CURLE_SEND_FAIL_REWIND) {
            // libcurl's own resend, stopped (or its body not rewound): the
            // connection had ended.
            report(object, seen.any_byte
                               ? "the connection ended in the middle of the reply"
                               : "the connection ended before a reply came");
            return 1;
        }
        if (code != CURLE_OK) {
            failed(code);
            return 1;
        }
        if (!seen.headers_ended) {
            // libcurl takes a status line and then the connection's end
            // for a whole reply without a body.
            report(object, "the reply ended within its headers");
            return 1;
        }
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (!is_busy(status))
            return 0;
        // The service asks to come back later: its answer is not its
        // judgement, and is not shown.
        double wait = busy_wait(handle, attempt);
        if (attempt == busy_tries || waited + wait > most_waited || !restart || !restart(true)) {
            said_busy(object, status, "giving up");
            return 1;
        }
        char then[64];
        std::snprintf(then, sizeof then, "trying again in %.0f s", wait);
        said_busy(object, status, then);
        sleep_for(wait);
        waited += wait;
    }
}

bool append_escaped(CURL *handle, std::string &address, const std::string &text)
{
    if (text.size() > INT_MAX)
        return false;
    curl_text escaped(curl_easy_escape(handle, text.data(), static_cast<int>(text.size())));
    if (!escaped)
        return false;
    address += escaped.get();
    return true;
}

bool set_address(CURL *handle, const char *object, const std::string &target)
{
    std::string url = std::string("https://") + service_host + target;
    // libcurl 7.88 sends the request without its query, saying nothing,
    // when memory runs out while it takes the address apart; given whole,
    // the request line cannot lose it.
    return option_set(object, curl_easy_setopt(handle, CURLOPT_URL, url.c_str())) &&
           option_set(object, curl_easy_setopt(handle, CURLOPT_REQUEST_TARGET, target.c_str()));
}

bool option_set(const char *object, CURLcode code)
{
    if (code == CURLE_OK)
        return true;
    report(object, code == CURLE_OUT_OF_MEMORY ? "out of memory" : curl_easy_strerror(code));
    return false;
}

"""Rows of the end-to-end table about races, stray signals, the trace's
redaction and resends (the table, cases.CASES, takes them in at its end)."""

import os
import re
import signal
import stat
import threading

import cases
import cases_keys
from cases import (AK, ERROR_PRINTED, ERROR_REPLY, FIRST_EMPTY_REQUESTS, HAPPY_REQUESTS, IMAGE_A,
                   IMAGE_B, NOT_SIMILAR, SK, TOKEN, b64, busy, first_text_empty, happy, match_target,
                   nothing_happens, success, utility, waiting)

AS_LEFT = ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "as_left.py")]
ON_PATH = {"PATH": "{dir}/bin:/usr/bin:/bin"}

# --- The photo opened once --------------------------------------------------

# A base64 that, encoding a.jpg, puts a FIFO in the photo's place first, as
# someone who may rename in the photo's folder could between a check of the
# name and its opening. Bounded, so that a utility that does open the name
# again ends rather than waiting on the FIFO for ever.
SWAPPING = ('case "$*$(readlink /proc/$$/fd/0)" in *a.jpg*) mkfifo swapped; mv -f swapped a.jpg;; esac; '
            'exec timeout 5 /usr/bin/base64 "$@"')


def swapped_for_fifo(case_dir):
    mode = os.lstat(os.path.join(case_dir, "a.jpg")).st_mode
    return [] if stat.S_ISFIFO(mode) else ["a.jpg was never swapped for a FIFO"]


# --- Signals ----------------------------------------------------------------

ENDING = {}


def ended_by(number):
    """Setup: the slow utility that notes the process ids, and NUMBER the
    signal the token request's hook sends the program."""
    def setup(case_dir):
        ENDING.update(dir=case_dir, signal=number)
        utility(cases.NOTING_SLOW_UTILITY)(case_dir)
    return setup


def send_ending_signal(request):
    pids = cases.noted_pids(ENDING["dir"])
    if pids:
        os.kill(pids[0][1], ENDING["signal"])
    return True


# What qemu-user says of a signal whose default dumps core; nothing else
# may be said.
EMULATOR_CORE = {signal.SIGQUIT: "qemu: uncaught target signal 3 (Quit) - core dumped\n"}


def ended_row(number):
    said = EMULATOR_CORE.get(number)
    return happy(f"a program ended by {signal.Signals(number).name} while it encodes leaves no "
                 "temporary file", env={**ON_PATH, "PIDS": "{dir}/pids"}, setup=ended_by(number),
                 stderr=re.compile(f"(?:{re.escape(said)})?") if said else "",
                 token=dict(cases.token_reply(), hook=send_ending_signal), stdout="", status=-number,
                 requests=[HAPPY_REQUESTS[0]], side={"a.jpg_base64": None, "b.jpg_base64": None},
                 check=lambda d: cases.encoders_gone(d) + cases.nothing_left_in("")(d), killed=True)


# --- The trace --------------------------------------------------------------

def percent_encoded(text, upper, every=1):
    """TEXT with every EVERY-th character percent-encoded, in UPPER or lower case."""
    form = "%{:02X}" if upper else "%{:02x}"
    return "".join(form.format(ord(c)) if i % every == 0 else c for i, c in enumerate(text))


# The secret and the token echoed in each form a service may echo them.
ECHOED = {"X-Secret-Lower": percent_encoded(SK, False), "X-Secret-Upper": percent_encoded(SK, True),
          "X-Secret-Mixed": percent_encoded(SK, False, 3), "X-Token-Lower": percent_encoded(TOKEN, False)}


def echoes_hidden(version, headers):
    """The trace of the ordinary run over VERSION in which the replies
    repeated the secret and the token in HEADERS: each such header line is
    there, its value hidden, and no form of either shows."""
    def check(received):
        problems = cases_keys.trace_problems(received, version)
        text = received.decode("utf-8", "replace")
        for name, value in headers.items():
            if value in text:
                problems.append(f"the trace holds {name}'s value {value!r}")
            if not re.search(rf"< {re.escape(name)}: \*\*\*\s*$", text, re.I | re.M):
                problems.append(f"the trace holds no line '< {name}: ***'")
        return problems
    return check


def trace_rows(version, **over):
    token_headers = {"X-Issued-Token": TOKEN}
    later = {"X-Token": TOKEN, **ECHOED}
    return [
        happy(f"trace: the token reply's own headers repeat the token, HTTP/{version}",
              env={"FACEMATCH_TRACE": "1"}, token=dict(cases.token_reply(), headers=token_headers),
              stderr_check=echoes_hidden(version, token_headers), **over),
        happy(f"trace: a later reply repeats the token and the secret percent-encoded, HTTP/{version}",
              env={"FACEMATCH_TRACE": "1"}, match=dict(success("95.5"), headers=later),
              stderr_check=echoes_hidden(version, later), **over),
    ]


# --- Resends ----------------------------------------------------------------

CONNECTION_ENDED = re.compile(r"(?:curl_easy_perform\(\) failed: (?:Server returned nothing "
                              r"\(no headers, no data\)|Recv failure: Connection reset by peer|"
                              r"Failed sending data to the peer)|face-match request: the connection "
                              r"ended before a reply came)\n")


def cut_reply(name, raw, said, **changes):
    return happy(name, match={"raw": raw}, stdout=NOT_SIMILAR, status=0,
                 stderr=f"face-match request: {said}\n", **changes)


def over_tls_1_2(case_dir):
    with open(os.path.join(case_dir, "trace")) as f:
        return [] if "* SSL connection using TLSv1.2 / " in f.read() else ["the trace shows no TLS 1.2"]


def resend_rows(suffix="", **over):
    """Resends: one in the whole run, never after a byte of an answer (under
    TLS 1.3 a record's type is inside it; under 1.2 its header says it)."""
    return [
        happy("busy answers with the kept connection dropped under each try: one resend in the whole run"
              + suffix,
              match=dict(busy(503, "0"), drop_each_reused=300), stdout=NOT_SIMILAR, status=0,
              stderr=re.compile(re.escape(waiting("face-match", 503, 0)) + CONNECTION_ENDED.pattern),
              requests=[HAPPY_REQUESTS[0], ("POST", match_target(), HAPPY_REQUESTS[1][2][:300]),
                        HAPPY_REQUESTS[1], ("POST", match_target(), HAPPY_REQUESTS[1][2][:300])],
              connections=[1, 1, 2, 2], **over),
        cut_reply("a status line cut short on a kept connection: not sent again" + suffix, b"HTTP/1.1 2",
                  "the connection ended in the middle of the reply", **over),
        cut_reply("a status line and then the connection's end: a failure, said" + suffix,
                  b"HTTP/1.1 200 OK\r\n",
                  "the reply ended within its headers", **over),
        cut_reply("a reply cut in the middle of its headers: a failure, said" + suffix,
                  b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Le",
                  "the reply ended within its headers", **over),
        happy("a token reply of a status line only: a failure, said; the match goes out without a token"
              + suffix,
              token={"raw": b"HTTP/1.1 200 OK\r\n"}, stderr="token request: the reply ended within its headers\n",
              requests=cases.EMPTY_TOKEN_REQUESTS, **over),
    ]


# --- The clock stepped back -------------------------------------------------

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
CLOCK = {}


def step_clock_back(request):
    """Half a second after this answer, the wall clock goes back an hour."""
    def step():
        with open(os.path.join(CLOCK["dir"], "clock"), "w") as f:
            f.write("-3600\n")
    threading.Timer(0.5, step).start()
    return False


def clock_file(case_dir):
    CLOCK["dir"] = case_dir
    with open(os.path.join(case_dir, "clock"), "w") as f:
        f.write("+0\n")


def clock_stepped(case_dir):
    with open(os.path.join(case_dir, "clock")) as f:
        return [] if f.read().strip() == "-3600" else ["the clock was never stepped back"]


# --- Invisible characters ---------------------------------------------------

# Default-ignorable characters and Hangul fillers beyond the format
# characters: each draws nothing.
IGNORABLE = "\u00ad\u034f\u115f\u17b4\u180b\u180d\u3164\uffa0\ufe0f\U000e0100\U000e01ef"
IGNORABLE_JSON = '{"error_msg":"a' + "x".join(IGNORABLE) + 'b"}'
IGNORABLE_PRINTED = 'data:{\n\t"error_msg":\t"a' + "x".join(IGNORABLE) + 'b"\n}\n'
IGNORABLE_SHOWN = 'data:{\n\t"error_msg":\t"a' + "x".join("?" * len(IGNORABLE)) + 'b"\n}\n'

# What a utility might say that would drive the terminal: a title, a
# cleared screen, a bidi override, and a character cut between writes.
UTILITY_ESCAPES = r"printf '\033]0;T\007\033[2J\342\200\256x \303' >&2; sleep 0.1; printf '\251\n' >&2; "
UTILITY_SHOWN = "?]0;T??[2J?x \u00e9\n"
UTILITY_RAW = "\x1b]0;T\x07\x1b[2J\u202ex \u00e9\n"

ESCAPING_PHOTO = cases.ESCAPING_PHOTO


def planted_user_photo(name, content=IMAGE_B):
    def setup(case_dir):
        with open(os.path.join(case_dir, name), "wb") as f:
            f.write(content)
    return setup


def side_refused(name, argv, refused, other, setup=None, side=None):
    row = nothing_happens(name, argv, 2, stderr=f"{refused}: the side file of {other}, which the run "
                                                "replaces with that photo's Base64 text; not compared\n")
    row.setup = setup
    row.side = side or {}
    return row


ROWS = [
    # The photo is opened once: what is encoded is what was checked.
    happy("a photo swapped for a FIFO once checked: the file opened is the file encoded",
          env=ON_PATH, setup=utility(SWAPPING), check=swapped_for_fifo),
    first_text_empty("a missing photo with escapes in its name, on a terminal: shown as ?",
                     "base64: ?]0;pwned??[2J???p.jpg: No such file or directory\n",
                     {ESCAPING_PHOTO + "_base64": b""}, argv=[ESCAPING_PHOTO, "b.jpg"],
                     files={"b.jpg": IMAGE_B}, tty=80, env={"FACEMATCH_PROGRESS": "0"}),

    # The utility's own words on a terminal.
    happy("what the utility says, on a terminal: its controls shown as ?", tty=80,
          env={**ON_PATH, "FACEMATCH_PROGRESS": "0"},
          setup=utility(UTILITY_ESCAPES + 'exec /usr/bin/base64 "$@"'), stderr=UTILITY_SHOWN * 2),
    happy("what the utility says, into a pipe: every byte as it came", env=ON_PATH,
          setup=utility(UTILITY_ESCAPES + 'exec /usr/bin/base64 "$@"'), stderr=UTILITY_RAW * 2),

    # Signals as a caller leaves them.
    first_text_empty("SIGCHLD ignored by the caller: a base64 that fails part way is still not sent",
                     "base64: write error: No space left on device\n", {"a.jpg_base64": b""},
                     env=ON_PATH, wrapper=AS_LEFT + ["--ignore", "SIGCHLD"],
                     setup=utility('case "$(readlink /proc/$$/fd/0)" in */a.jpg) echo QUFBQUFB; '
                                   'echo "base64: write error: No space left on device" >&2; exit 1;; '
                                   'esac; exec /usr/bin/base64 "$@"')),
    happy("SIGCHLD ignored by the caller: the photos are still compared",
          wrapper=AS_LEFT + ["--ignore", "SIGCHLD"]),
    first_text_empty("standard error a pipe with no reader: SIGPIPE ignored, the run goes to its end",
                     "", {"a.jpg_base64": b""}, files={"b.jpg": IMAGE_B},
                     wrapper=AS_LEFT + ["--broken-stderr"], check=cases.nothing_left_in(""),
                     setup=lambda d: os.mkfifo(os.path.join(d, "a.jpg"))),
    *[ended_row(number) for number in (signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGQUIT,
                                       signal.SIGHUP, signal.SIGINT, signal.SIGXFSZ, signal.SIGVTALRM)],

    # SSLKEYLOGFILE never makes libcurl write the TLS secrets.
    happy("SSLKEYLOGFILE set: no TLS secrets written", env={"SSLKEYLOGFILE": "{dir}/tls-secrets"},
          check=cases.no_file_named("tls-secrets")),

    # A photo that is the other photo's side file.
    side_refused("a second photo that is the first's side file: refused, the file kept",
                 ["x.jpg", "x.jpg_base64"], "x.jpg_base64", "x.jpg",
                 setup=lambda d: (planted_user_photo("x.jpg", IMAGE_A)(d), planted_user_photo("x.jpg_base64")(d)),
                 side={"x.jpg_base64": IMAGE_B}),
    side_refused("a first photo that is the second's side file: refused, the file kept",
                 ["x.jpg_base64", "x.jpg"], "x.jpg_base64", "x.jpg",
                 setup=lambda d: (planted_user_photo("x.jpg", IMAGE_A)(d), planted_user_photo("x.jpg_base64")(d)),
                 side={"x.jpg_base64": IMAGE_B}),
    side_refused("a photo that is a link to the other's side file: refused, the file kept",
                 ["a.jpg", "mine.jpg"], "mine.jpg", "a.jpg",
                 setup=lambda d: (planted_user_photo("a.jpg_base64")(d),
                                  os.symlink("a.jpg_base64", os.path.join(d, "mine.jpg"))),
                 side={"a.jpg_base64": IMAGE_B}),
    side_refused("a photo that is a hard link of the other's side file: refused, the file kept",
                 ["kept.jpg", "a.jpg"], "kept.jpg", "a.jpg",
                 setup=lambda d: (planted_user_photo("a.jpg_base64")(d),
                                  os.link(os.path.join(d, "a.jpg_base64"), os.path.join(d, "kept.jpg"))),
                 side={"a.jpg_base64": IMAGE_B, "kept.jpg": IMAGE_B}),
    happy("a photo whose name merely ends in _base64 is compared", argv=["a.jpg", "b.jpg_base64"],
          files={"a.jpg": IMAGE_A, "b.jpg_base64": IMAGE_B},
          side={"a.jpg_base64": b64(IMAGE_A), "b.jpg_base64_base64": b64(IMAGE_B)}),

    # Resends: one in the whole run, never after a byte of an answer.
    *resend_rows(),
    *resend_rows(", TLS 1.2", tls_1_2=True, env={"FACEMATCH_TRACE": "{dir}/trace"}, check=over_tls_1_2),

    # The busy wait against a wall clock set back an hour while it waits.
    happy("the wall clock set back during a busy wait: the wait is as long as asked",
          env={"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": "{dir}/clock", "FAKETIME_NO_CACHE": "1",
               "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:verify_asan_link_order=0"},
          setup=clock_file, match=[dict(busy(503, "2"), hook=step_clock_back), success("95.5")],
          stderr=waiting("face-match", 503, 2), check=clock_stepped,
          requests=[HAPPY_REQUESTS[0], HAPPY_REQUESTS[1], HAPPY_REQUESTS[1]], needs=[FAKETIME],
          native="the preloaded clock is the host's library"),

    # Characters that draw nothing.
    happy("a reply with default-ignorable characters and Hangul fillers, on a terminal: shown as ?",
          match={"body": IGNORABLE_JSON}, stdout_tty=True, stdout=IGNORABLE_SHOWN + NOT_SIMILAR, status=0),
    happy("a reply with default-ignorable characters and Hangul fillers, into a pipe: as printed",
          match={"body": IGNORABLE_JSON}, stdout=IGNORABLE_PRINTED + NOT_SIMILAR, status=0),

    # A keys file the group or others may read or write, one bit at a time
    # (0602 is among the keys rows already).
    *[cases_keys.refused(f"keys file: mode {mode:04o} refused, nothing sent",
                         f"{cases_keys.SHOWN_DEFAULT}: may be read or written by group or others "
                         f"(mode {mode:04o}; chmod 600 it)\n",
                         cases_keys.keys_file(cases_keys.DEFAULT, mode=mode))
      for mode in (0o640, 0o620, 0o604)],

    *trace_rows("1.1"),
    *trace_rows("2", h2=True, needs=["nginx"]),
]

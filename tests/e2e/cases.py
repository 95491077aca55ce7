"""The end-to-end table: one row per run of facematch."""

import base64
import functools
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import threading
import time

from harness import Case

AK = "AK0123456789abcdefghijKL"           # 24 letters and digits
SK = "SK0123456789abcdefghijklmnopqrST"   # 32 letters and digits
TOKEN = "tok-e2ezyxwvutsrqponmlkjihgfedcba.9876543210-ZYXWVUTSRQPONMLKJIHGFEDCB"  # 70 characters

TOKEN_TARGET = f"/oauth/2.0/token?grant_type=client_credentials&client_id={AK}&client_secret={SK}"

# The program opens the photo itself and says why it cannot, in the words
# the utility used when it opened it, whichever utility runs.
EMPTY_PATH_MESSAGE = "base64: : No such file or directory\n"

SIMILAR = "相似\n"
NOT_SIMILAR = "不相似\n"

# Two images whose Base64 texts run over several lines and hold "/" and "+".
IMAGE_A = bytes(range(256)) * 3
IMAGE_B = b"\xff\xd8\xff\xe0" + bytes((i * 37 + 11) % 256 for i in range(400)) + b"\xff\xd9"
IMAGES = {"a.jpg": IMAGE_A, "b.jpg": IMAGE_B}


def b64(data):
    """What coreutils' base64 writes: 76-column lines, each ending in a line end."""
    return base64.encodebytes(data)


def body(text1, text2):
    """The request body: cJSON's formatted print of the two image objects."""
    value = lambda t: t.decode().replace("\n", "\\n")
    return ('[{\n\t\t"image":\t"' + value(text1) + '",\n\t\t"image_type":\t"BASE64"\n\t}, {\n'
            '\t\t"image":\t"' + value(text2) + '",\n\t\t"image_type":\t"BASE64"\n\t}]').encode()


def match_target(token=TOKEN):
    return f"/rest/2.0/face/v3/match?access_token={token}"


def token_reply(token=TOKEN):
    return {"body": json.dumps({"expires_in": 86400, "access_token": token})}


def success(score):
    return {"body": '{"error_code":0,"error_msg":"SUCCESS","time_ms":1234,'
                    '"result":{"score":' + score + ',"faces":[{"image":1},{"image":2}]}}'}


def success_printed(score):
    return ('data:{\n\t"error_code":\t0,\n\t"error_msg":\t"SUCCESS",\n\t"time_ms":\t1234,\n'
            '\t"result":\t{\n\t\t"score":\t' + score + ',\n\t\t"faces":\t[{\n'
            '\t\t\t\t"image":\t1\n\t\t\t}, {\n\t\t\t\t"image":\t2\n\t\t\t}]\n\t}\n}\n')


MISSING_TOKEN_REPLY = {"body": '{"error_code":1,"error_msg":"no access_token in the query"}'}
MISSING_TOKEN_PRINTED = ('data:{\n\t"error_code":\t1,\n'
                         '\t"error_msg":\t"no access_token in the query"\n}\n')

ERROR_REPLY = {"body": '{"error_code":30,"error_msg":"image 2: no face found","image":2,"result":null}'}
ERROR_PRINTED = ('data:{\n\t"error_code":\t30,\n\t"error_msg":\t"image 2: no face found",\n'
                 '\t"image":\t2,\n\t"result":\tnull\n}\n')

HAPPY_REQUESTS = [("GET", TOKEN_TARGET, b""),
                  ("POST", match_target(), body(b64(IMAGE_A), b64(IMAGE_B)))]
EMPTY_TOKEN_REQUESTS = [HAPPY_REQUESTS[0], ("POST", match_target(""), HAPPY_REQUESTS[1][2])]
HAPPY_SIDE = {"a.jpg_base64": b64(IMAGE_A), "b.jpg_base64": b64(IMAGE_B)}

USAGE = "{argv0} image_file image_file\n"
PARTIAL = "curl_easy_perform() failed: Transferred a partial file\n"
RESOLVE_FAILED = "curl_easy_perform() failed: Couldn't resolve host name\n"
CONNECT_FAILED = "curl_easy_perform() failed: Couldn't connect to server\n"
PEER_FAILED = "curl_easy_perform() failed: SSL peer certificate or SSH remote key was not OK\n"
WRITE_FAILED = "curl_easy_perform() failed: Failed writing received data to disk/application\n"


def happy(name, **changes):
    """The ordinary run on a.jpg and b.jpg, with CHANGES to its row."""
    row = dict(name=name, argv=["a.jpg", "b.jpg"], files=IMAGES, token=token_reply(),
               match=success("95.5"), stdout=success_printed("95.5") + SIMILAR, status=1,
               requests=HAPPY_REQUESTS, side=HAPPY_SIDE)
    row.update(changes)
    return Case(**row)


def one_image(name, path, **changes):
    """A run whose two arguments are both PATH, an ordinary image."""
    text = b64(IMAGE_A)
    row = dict(name=name, argv=[path, path], files={path: IMAGE_A}, token=token_reply(),
               match=success("95.5"), stdout=success_printed("95.5") + SIMILAR, status=1,
               requests=[("GET", TOKEN_TARGET, b""), ("POST", match_target(), body(text, text))],
               side={path + "_base64": text})
    row.update(changes)
    return Case(**row)


FIRST_EMPTY_REQUESTS = [HAPPY_REQUESTS[0], ("POST", match_target(), body(b"", b64(IMAGE_B)))]


def first_text_empty(name, stderr, first_side, **changes):
    """A run whose first image yields no text: the request still goes out,
    with an empty "image" value first; FIRST_SIDE says what the first side
    file must be."""
    return happy(name, match=ERROR_REPLY, stdout=ERROR_PRINTED + NOT_SIMILAR, status=0,
                 stderr=stderr, requests=FIRST_EMPTY_REQUESTS,
                 side={**first_side, "b.jpg_base64": b64(IMAGE_B)}, **changes)


# A key's value for each state the key rows name.
KEY_VALUES = {"unset": None, "empty": "", "set": "key-that-is-set"}


def nothing_happens(name, argv, status, stdout="", stderr="", env=None, argv0=None):
    """A run that must stop before any request and any side file."""
    return Case(name=name, argv=argv, argv0=argv0, env=env or {}, files=IMAGES,
                token=token_reply(), match=success("95.5"), stdout=stdout, stderr=stderr,
                status=status, requests=[],
                side={"a.jpg_base64": None, "b.jpg_base64": None})


def wrapped(data, width):
    """Base64 of DATA in lines of WIDTH columns (0: one line, no line end)."""
    text = base64.b64encode(data)
    if width == 0:
        return text
    return b"".join(text[i:i + width] + b"\n" for i in range(0, len(text), width))


NOBODY = 65534
PADDED = '{"error_msg":"SUCCESS","pad":"' + "p" * 300 + '","result":{"score":95.5}}'
PADDED_PRINTED = ('data:{\n\t"error_msg":\t"SUCCESS",\n\t"pad":\t"' + "p" * 300 +
                  '",\n\t"result":\t{\n\t\t"score":\t95.5\n\t}\n}\n')


@functools.cache
def big_image():
    """40 MiB of noise, made when a row first needs it (it takes seconds)."""
    return random.Random(40).randbytes(40 << 20)


@functools.cache
def slow_image():
    """1.5 MB: two seconds and more to send on the shaped link."""
    return random.Random(15).randbytes(1_500_000)


def on_slow_link(name, **changes):
    """The ordinary run with a 1.5 MB first image over loopback shaped to
    8 Mbit/s, a phone's uplink, and standard error on a terminal 60 columns
    wide; the service thinks for a second before it answers."""
    row = dict(link="8mbit", tty=60, files=lambda: {"a.jpg": slow_image(), "b.jpg": IMAGE_B},
               match=dict(success("95.5"), delay=1.2),
               requests=lambda: [HAPPY_REQUESTS[0],
                                 ("POST", match_target(), body(b64(slow_image()), b64(IMAGE_B)))],
               side=lambda: {"a.jpg_base64": b64(slow_image()), "b.jpg_base64": b64(IMAGE_B)},
               needs=["tc"])
    row.update(changes)
    return happy(name, **row)


def in_blocks(text, size, pause):
    return {"blocks": [text[i:i + size] for i in range(0, len(text), size)], "pause": pause}


def make_dir(name, mode=0o755, files=None):
    def setup(case_dir):
        path = os.path.join(case_dir, name)
        os.makedirs(path, exist_ok=True)
        for file, content in (files or {}).items():
            with open(os.path.join(path, file), "wb") as f:
                f.write(content)
            os.chmod(os.path.join(path, file), 0o644)
        os.chmod(path, mode)
    return setup


def chmod(name, mode):
    return lambda case_dir: os.chmod(os.path.join(case_dir, name), mode)


def plant_link(case_dir):
    with open(os.path.join(case_dir, "precious"), "wb") as f:
        f.write(b"must stay untouched")
    os.symlink("precious", os.path.join(case_dir, "a.jpg_base64"))


def link_untouched(case_dir):
    """The link planted at the side file's name is gone, its target as it was."""
    with open(os.path.join(case_dir, "precious"), "rb") as f:
        return [] if f.read() == b"must stay untouched" else ["the link's target was written"]


def nothing_left_in(folder):
    """No temporary file of the program's is left in FOLDER of the case."""
    def check(case_dir):
        path = os.path.join(case_dir, folder)
        left = [n for n in os.listdir(path) if n.startswith(".facematch-")]
        return [f"left in {folder or 'the folder'}: {left}"] if left else []
    return check


def read_only_folder(case_dir):
    make_dir("ro", 0o555, {"a.jpg": IMAGE_A})(case_dir)
    make_dir("tmp", 0o777)(case_dir)


class HeldSideFile:
    """An earlier side file of mode 0666 that another process opened before
    the run, as one would to read the next text through it, or to write
    another photo's text into it once the encoder is done."""

    OLD = b64(IMAGE_B)

    def setup(self, case_dir):
        path = os.path.join(case_dir, "a.jpg_base64")
        with open(path, "wb") as f:
            f.write(self.OLD)
        os.chmod(path, 0o666)
        self.held = open(path, "rb")

    def check(self, case_dir):
        with self.held:
            self.held.seek(0)
            seen = self.held.read()
        return [] if seen == self.OLD else [f"the held descriptor shows {seen[:60]!r}..., not the "
                                            "earlier text"]


HELD = HeldSideFile()


def utility(script):
    """Puts a base64 of SCRIPT's making first on PATH (bin/ of the case)."""
    def setup(case_dir):
        os.makedirs(os.path.join(case_dir, "bin"))
        path = os.path.join(case_dir, "bin", "base64")
        if script.startswith("->"):
            os.symlink(shutil.which(script[2:]) or script[2:], path)
            return
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + script + "\n")
        os.chmod(path, 0o755)
    return setup


def keepalive_seen(request):
    """Records, while the server holds REQUEST, the client side of each
    connection to the service as ss shows it (with its timers)."""
    # While the request's bytes await their (delayed) acknowledgement, ss
    # shows the retransmission timer instead.
    for _ in range(20):
        time.sleep(0.1)
        shown = subprocess.run(["ss", "-tnoH", "state", "established", "dst", ":443"],
                               capture_output=True, text=True).stdout
        if "keepalive" in shown:
            break
    KEEPALIVE_SEEN.append((request.path, shown))


KEEPALIVE_SEEN = []


def keepalive_on(case_dir):
    """Both requests went out on sockets with TCP keep-alive due within its
    30 s idle time: a vanished peer ends the run instead of hanging it."""
    problems = []
    seen = list(KEEPALIVE_SEEN)
    KEEPALIVE_SEEN.clear()
    if len(seen) != 2:
        return [f"ss ran {len(seen)} times, expected once per request"]
    for path, shown in seen:
        timers = re.findall(r"timer:\(keepalive,(?:(\d+)min)?(\d+(?:\.\d+)?)sec", shown)
        if len(timers) != 1:
            problems.append(f"during {path}: no one keep-alive timer on the client's socket: {shown!r}")
        elif int(timers[0][0] or 0) * 60 + float(timers[0][1]) > 30:
            problems.append(f"during {path}: keep-alive due later than 30 s: {shown!r}")
    return problems


def utility_runs(case_dir):
    """What the descriptor-listing utility noted, one dict per run."""
    with open(os.path.join(case_dir, "fds")) as f:
        return [json.loads(line) for line in f]


def descriptors_listed(case_dir):
    """The utility ran twice, found nothing open besides 0, 1 and 2, and
    was started with the program's environment less the keys."""
    runs = utility_runs(case_dir)
    if len(runs) != 2:
        return [f"the utility ran {len(runs)} times, expected 2"]
    problems = [f"a base64 child held descriptors {run['held']} besides 0, 1 and 2"
                for run in runs if run["held"]]
    for run in runs:
        # The shell that notes it adds PWD.
        wanted = sorted({*run["program_environment"], "PWD"} - {"FACEMATCH_AK", "FACEMATCH_SK"})
        if "FACEMATCH_SK" not in run["program_environment"] or run["environment"] != wanted:
            problems.append(f"a base64 child was started with the environment {run['environment']}, "
                            f"the program with {run['program_environment']}: expected the program's "
                            "less FACEMATCH_AK and FACEMATCH_SK")
    return problems


def reopened_on_null(*closed):
    """Each of the descriptors CLOSED when the program started was open on
    /dev/null in the program while it ran the utility."""
    def check(case_dir):
        problems = descriptors_listed(case_dir)
        for run in utility_runs(case_dir):
            for fd in closed:
                if run["program"][fd] != "/dev/null":
                    problems.append(f"the program's descriptor {fd} was {run['program'][fd]}, "
                                    "expected /dev/null")
        return problems
    return check


# A base64 that notes which descriptors it was started with, and what the
# program's 0, 1 and 2 were, then is the real one.
LIST_DESCRIPTORS = ('exec python3 -c \'import json, os, sys\n'
                    'def is_open(fd):\n'
                    '    try:\n        os.fstat(fd)\n        return True\n'
                    '    except OSError:\n        return False\n'
                    'def target(fd):\n'
                    '    try:\n        return os.readlink(f"/proc/{os.getppid()}/fd/{fd}")\n'
                    '    except OSError:\n        return "closed"\n'
                    'held = [fd for fd in range(3, 1024) if is_open(fd)]\n'
                    'noted = {"held": held, "program": [target(fd) for fd in range(3)],\n'
                    '         "environment": sorted(os.environ),\n'
                    '         "program_environment": sorted(e.split(b"=")[0].decode() for e in\n'
                    '             open(f"/proc/{os.getppid()}/environ", "rb").read().split(b"\\0") if e)}\n'
                    'with open(os.environ["FDS"], "a") as f:\n    f.write(json.dumps(noted) + "\\n")\n'
                    'os.execv("/usr/bin/base64", ["base64"] + sys.argv[1:])\n\' "$@"')
LISTING = dict(env={"PATH": "{dir}/bin:/usr/bin:/bin", "FDS": "{dir}/fds"},
               setup=utility(LIST_DESCRIPTORS), needs=["python3"], descriptors=True)


def vanish(request):
    """The connection REQUEST came on is gone without a word from now on:
    each of its packets lost on the way, as when a phone leaves the network
    it connected through; a new connection still gets through. Dropped as
    they arrive (a packet dropped as it leaves counts as local congestion,
    and TCP would try again for ever), once the request is acknowledged
    (unacknowledged data is resent on its own timer, not probed). Only the
    first connection vanishes."""
    if VANISHED:
        return False
    VANISHED.append(request.port)
    time.sleep(0.5)
    subprocess.run(["nft", "-f", "-"], check=True, text=True, input=(
        "table inet vanished {\n"
        " chain in { type filter hook input priority 0;"
        f" tcp sport {request.port} drop; tcp dport {request.port} drop; }}\n"
        "}\n"))
    return True


VANISHED = []


def reappear(case_dir):
    vanished = list(VANISHED)
    VANISHED.clear()
    if vanished:
        subprocess.run(["nft", "delete", "table", "inet", "vanished"], check=True)
    return [] if vanished else ["the connection never vanished"]


# Replies that try to drive the terminal: escape sequences, a C1 control
# (U+009B, the one-byte CSI), DEL and bytes that are not UTF-8.
HOSTILE_TEXT = b"\x1b]0;TITLE\x07\x1b[2J\x1b[1;31mFAKE \xc2\x9b31m \x7f \xff\xfe\tend\nline 2"
HOSTILE_SHOWN = b"?]0;TITLE??[2J?[1;31mFAKE ?31m ? ??\tend\nline 2"
HOSTILE_JSON = '{"error_msg":"x\\u009b[2Jy\\u007fz\\u001b[H"}'
HOSTILE_JSON_PRINTED = 'data:{\n\t"error_msg":\t"x\u009b[2Jy\u007fz\\u001b[H"\n}\n'
HOSTILE_JSON_SHOWN = 'data:{\n\t"error_msg":\t"x?[2Jy?z\\u001b[H"\n}\n'


class PlantedSideFile:
    """Another user's side file at a.jpg_base64 in a shared sticky
    directory, holding another photo's text and rewritten in place with it
    all through the run, as one would to have that photo sent instead."""

    TEXT = b64(IMAGE_B)

    def __init__(self):
        self.stop = threading.Event()

    def setup(self, case_dir):
        os.chmod(case_dir, 0o1777)
        path = os.path.join(case_dir, "a.jpg_base64")
        with open(path, "wb") as f:
            f.write(self.TEXT)
        os.chmod(path, 0o666)
        self.stop.clear()

        def rewrite():
            while not self.stop.wait(0.005):
                with open(path, "r+b") as f:
                    f.write(self.TEXT)
        threading.Thread(target=rewrite, daemon=True).start()

    def check(self, case_dir):
        self.stop.set()
        st = os.stat(os.path.join(case_dir, "a.jpg_base64"))
        return [] if st.st_uid == 0 and stat.S_IMODE(st.st_mode) == 0o666 else \
            [f"the planted file changed hands or mode: uid {st.st_uid}, mode {oct(st.st_mode)}"]


PLANTED = PlantedSideFile()


def plant_hard_link(case_dir):
    with open(os.path.join(case_dir, "elsewhere"), "wb") as f:
        f.write(b"must stay untouched")
    os.link(os.path.join(case_dir, "elsewhere"), os.path.join(case_dir, "a.jpg_base64"))


def old_side_file(case_dir):
    path = os.path.join(case_dir, "a.jpg_base64")
    with open(path, "wb") as f:
        f.write(b"an earlier run's text, longer than the new one " * 100)
    os.chmod(path, 0o644)


def modes_while_encoding(case_dir):
    """The mode each side file had when its utility started writing it."""
    with open(os.path.join(case_dir, "modes")) as f:
        modes = f.read().split()
    return [] if modes == ["600", "600"] else [f"the utility found files of modes {modes}, expected 600"]


def side_files_private(case_dir):
    problems = []
    for name in ("a.jpg_base64", "b.jpg_base64"):
        mode = stat.S_IMODE(os.stat(os.path.join(case_dir, name)).st_mode)
        if mode != 0o600:
            problems.append(f"{name} has mode {oct(mode)}, expected 0o600")
    return problems


# A base64 that notes its own and the program's process ids and then takes
# its time, so that the run can be ended while both encode.
NOTING_SLOW_UTILITY = 'echo $$ $PPID >> "$PIDS"; exec sleep 30'


def noted_pids(case_dir, count=2):
    path = os.path.join(case_dir, "pids")
    for _ in range(100):
        if os.path.exists(path):
            with open(path) as f:
                lines = f.read().split("\n")
            if len([l for l in lines if l]) >= count:
                return [tuple(map(int, l.split())) for l in lines if l]
        time.sleep(0.05)
    return []


def terminate_program(request):
    """Ends the program with SIGTERM while its token request waits for the
    answer and both its encoders run; no answer ever comes."""
    pids = noted_pids(TERMINATED["dir"])
    if pids:
        os.kill(pids[0][1], signal.SIGTERM)
    return True


TERMINATED = {}


def note_dir(case_dir):
    TERMINATED["dir"] = case_dir
    utility(NOTING_SLOW_UTILITY)(case_dir)


def encoders_gone(case_dir):
    """Both encoders were started, and neither outlived the program."""
    pids = noted_pids(case_dir)
    if len(pids) != 2:
        return [f"{len(pids)} encoders noted, expected 2"]
    problems = []
    for pid, _ in pids:
        for _ in range(40):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except FileNotFoundError:
                state = "gone"
            if state in ("gone", "Z"):
                break
            time.sleep(0.05)
        else:
            problems.append(f"encoder {pid} still runs 2 s after the program ended")
    return problems


def photo_path_for_message(length):
    """A photo path whose side file's "Is a directory" message is LENGTH
    bytes long, line end included."""
    photo_length = length - len("_base64: Is a directory\n")
    directory = "D" * 240
    return directory + "/" + "p" * (photo_length - len(directory) - 1)


def message_of_length(length):
    """A run whose first side file is refused with a message of exactly
    LENGTH bytes: around the size that one write carries whole."""
    photo = photo_path_for_message(length)
    return happy(f"a message of {length} bytes is written whole",
                 stderr=f"{photo}_base64: Is a directory\n", argv=[photo, "b.jpg"],
                 files={photo: IMAGE_A, "b.jpg": IMAGE_B}, setup=make_dir(photo + "_base64"),
                 side={"b.jpg_base64": b64(IMAGE_B)})


def end_left_behind(case_dir):
    """Ends what the utility left running (its process id in "left")."""
    with open(os.path.join(case_dir, "left")) as f:
        for pid in f.read().split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
    return []


# A base64 that notes when it starts and when it is done, and takes a
# second, as a phone's would with a large photo.
NOTING_UTILITY = ('echo start >> "$ENCODERS"; sleep 1; /usr/bin/base64 "$@"; status=$?; '
                  'echo done >> "$ENCODERS"; exit $status')
SEEN_AT_TOKEN = []


def encoders_at_token(case_dir):
    def hook(request):
        for _ in range(40):
            with open(os.path.join(case_dir, "encoders")) as f:
                noted = f.read().split()
            if len(noted) >= 2:
                break
            time.sleep(0.05)
        SEEN_AT_TOKEN.append(noted)
        return False
    return hook


def encoding_beside_token(case_dir):
    open(os.path.join(case_dir, "encoders"), "w").close()
    TOKEN_HOOK["hook"] = encoders_at_token(case_dir)
    utility(NOTING_UTILITY)(case_dir)


TOKEN_HOOK = {}


def both_encoders_running_at_token(case_dir):
    seen = list(SEEN_AT_TOKEN)
    SEEN_AT_TOKEN.clear()
    if seen != [["start", "start"]]:
        return [f"when the token request came, the encoders had noted {seen}: expected both "
                "started and neither done"]
    return []


def no_file_named(name):
    def check(case_dir):
        return [f"{name!r} was created"] if os.path.lexists(os.path.join(case_dir, name)) else []
    return check


def busy(status=503, retry_after=None, **changes):
    """A service that asks to be asked again later."""
    answer = {"status": status, "body": '{"error_msg":"too many comparisons are waiting; try again later"}',
              "headers": {} if retry_after is None else {"Retry-After": retry_after}}
    answer.update(changes)
    return answer


def waiting(request, status, seconds):
    return f"{request} request: the service is busy ({status}); trying again in {seconds} s\n"


def giving_up(request, status):
    return f"{request} request: the service is busy ({status}); giving up\n"


# Bidi controls, zero-width characters, a byte-order mark and a line
# separator: they would show a reply in another order than it has.
INVISIBLE_JSON = '{"error_msg":"a\u202eb\u2066c\u2069d\u200be\ufefff\u2028g\u061ch"}'
INVISIBLE_PRINTED = 'data:{\n\t"error_msg":\t"a\u202eb\u2066c\u2069d\u200be\ufefff\u2028g\u061ch"\n}\n'
INVISIBLE_SHOWN = 'data:{\n\t"error_msg":\t"a?b?c?d?e?f?g?h"\n}\n'

# A photo name that would retitle the window, clear the screen and break the
# message's line.
ESCAPING_PHOTO = "\x1b]0;pwned\x07\x1b[2J\u202e\n\tp.jpg"


def chatty_leftover(case_dir):
    utility('(while :; do echo chatter >&2; sleep 0.02; done) & echo $! >> left; '
            'exec /usr/bin/base64 "$@"')(case_dir)


def keys_unread(case_dir):
    """The utility, of the same user, could not read the program's keys
    through /proc."""
    path = os.path.join(case_dir, "leaked")
    leaked = open(path, "rb").read() if os.path.exists(path) else b""
    return [f"the utility read the program's environment: {leaked[:80]!r}"] if SK.encode() in leaked else []


# The storage kinds photos lie on, as a phone or a memory card keeps them,
# and the user each is used by: FAT ignores owners and modes; a phone's
# shared storage shows every file as root's, group 9997, and ignores or
# refuses chmod and chown.
STORAGES = [("fat", {}), ("shared", dict(user=10158, groups=[9997])),
            ("shared-deny", dict(user=10158, groups=[9997]))]
STORAGE_NEEDS = {"fat": ["/dev/fuse", "mkfs.vfat", "fusefat"], "shared": ["/dev/fuse", "bindfs"],
                 "shared-deny": ["/dev/fuse", "bindfs"]}


def on_storage(kind, user, name, **changes):
    """The ordinary run with the photos on storage of KIND, first run and
    a run over an earlier run's side files."""
    rows = []
    for second in (False, True):
        setup = changes.get("setup")

        def both(case_dir, setup=setup, second=second):
            if setup:
                setup(case_dir)
            if second:
                earlier_side_files(case_dir)
        row = dict(changes, storage=kind, needs=STORAGE_NEEDS[kind], setup=both, **user,
                   check=nothing_left_in(""))
        rows.append(happy(f"{kind} storage{' over earlier side files' if second else ''}: {name}", **row))
    return rows


CASES = [
    # The command line.
    nothing_happens("no arguments", [], 1, stdout=USAGE),
    nothing_happens("one argument", ["a.jpg"], 1, stdout=USAGE),
    nothing_happens("three arguments", ["a.jpg", "b.jpg", "a.jpg"], 1, stdout=USAGE),
    nothing_happens("usage names argument zero as received", ["a.jpg"], 1, stdout=USAGE,
                    argv0="./renamed-tool"),
    *[nothing_happens(f"keys: FACEMATCH_AK {ak}, FACEMATCH_SK {sk}", ["a.jpg", "b.jpg"], 2,
                      stderr=f"facematch: {said}\n",
                      env={"FACEMATCH_AK": KEY_VALUES[ak], "FACEMATCH_SK": KEY_VALUES[sk]})
      for ak, sk, said in [
          ("unset", "unset", "FACEMATCH_AK and FACEMATCH_SK are not set"),
          ("empty", "empty", "FACEMATCH_AK and FACEMATCH_SK are empty"),
          ("set", "empty", "FACEMATCH_SK is empty"),
          ("set", "unset", "FACEMATCH_SK is not set"),
          ("unset", "set", "FACEMATCH_AK is not set"),
          ("empty", "set", "FACEMATCH_AK is empty"),
          ("unset", "empty", "FACEMATCH_AK is not set and FACEMATCH_SK is empty"),
          ("empty", "unset", "FACEMATCH_AK is empty and FACEMATCH_SK is not set"),
      ]],
    nothing_happens("a bad command line wins over missing keys", [], 1, stdout=USAGE,
                    env={"FACEMATCH_AK": None}),

    # The ordinary run, exact on the wire.
    happy("similar: score 95.5, exact requests and side files"),
    happy("score 90 is not similar", match=success("90"),
          stdout=success_printed("90") + NOT_SIMILAR, status=0),
    happy("score 90.5 is similar", match=success("90.5"),
          stdout=success_printed("90.5") + SIMILAR, status=1),
    happy("error reply: printed, score 0", match=ERROR_REPLY,
          stdout=ERROR_PRINTED + NOT_SIMILAR, status=0),
    happy("SUCCESS inside another member's text still counts",
          match={"body": '{"error_msg":"not ok","note":"was SUCCESSFUL once","result":{"score":91}}'},
          stdout='data:{\n\t"error_msg":\t"not ok",\n\t"note":\t"was SUCCESSFUL once",\n'
                 '\t"result":\t{\n\t\t"score":\t91\n\t}\n}\n' + SIMILAR, status=1),
    happy("score that is not a number gives 0",
          match={"body": '{"error_msg":"SUCCESS","result":{"score":"99"}}'},
          stdout='data:{\n\t"error_msg":\t"SUCCESS",\n\t"result":\t{\n\t\t"score":\t"99"\n\t}\n}\n'
                 + NOT_SIMILAR, status=0),
    happy("member names in any letter case",
          match={"body": '{"Error_Msg":"SUCCESS","RESULT":{"Score":97}}'},
          stdout='data:{\n\t"Error_Msg":\t"SUCCESS",\n\t"RESULT":\t{\n\t\t"Score":\t97\n\t}\n}\n'
                 + SIMILAR, status=1),
    happy("reply with a byte-order mark and trailing text",
          match={"body": '\ufeff {"error_msg":"SUCCESS","result":{"score":93}} trailing junk'},
          stdout='data:{\n\t"error_msg":\t"SUCCESS",\n\t"result":\t{\n\t\t"score":\t93\n\t}\n}\n'
                 + SIMILAR, status=1),
    happy("reply in blocks with pauses is read whole and printed once",
          match={"blocks": ['{"error_code":0,"error_msg":"SUCC', 'ESS","time_ms":1234,"result":{"sc',
                            'ore":95.5,"faces":[{"image":1},{"image":2}]}}'],
                 "pause": 0.2}),
    happy("reply with no body: nothing printed, score 0", match={"body": ""},
          stdout=NOT_SIMILAR, status=0),
    happy("reply that is not JSON is shown as received",
          match={"status": 502, "content_type": "text/html",
                 "body": "<html><body>Bad Gateway</body></html>"},
          stdout="data:<html><body>Bad Gateway</body></html>\n" + NOT_SIMILAR, status=0),

    # What the service says cannot drive the terminal it is shown on.
    happy("a reply that is not JSON, on a terminal: its controls shown as ?",
          match={"body": HOSTILE_TEXT, "content_type": "text/plain"}, stdout_tty=True,
          stdout=b"data:" + HOSTILE_SHOWN + b"\n" + NOT_SIMILAR.encode(), status=0),
    happy("a reply that is not JSON, into a pipe: every byte as it came",
          match={"body": HOSTILE_TEXT, "content_type": "text/plain"},
          stdout=b"data:" + HOSTILE_TEXT + b"\n" + NOT_SIMILAR.encode(), status=0),
    happy("a JSON reply with C1 controls and DEL, on a terminal: shown as ?",
          match={"body": HOSTILE_JSON}, stdout_tty=True,
          stdout=HOSTILE_JSON_SHOWN + NOT_SIMILAR, status=0),
    happy("a JSON reply with C1 controls and DEL, into a pipe: as printed",
          match={"body": HOSTILE_JSON}, stdout=HOSTILE_JSON_PRINTED + NOT_SIMILAR, status=0),
    happy("a service that repeats the keys: the secret, and the id beside it, never shown",
          token={"status": 401, "body": json.dumps({"error": "invalid_client",
                                                    "error_description": f"bad secret {SK} for {AK}"})},
          match={"body": '{"error_msg":"client ' + AK + ' is unknown","note":"secret ' + SK + '"}'},
          stdout='data:{\n\t"error_msg":\t"client *** is unknown",\n\t"note":\t"secret ***"\n}\n'
                 + NOT_SIMILAR, status=0,
          stderr="token reply: no access_token (invalid_client: bad secret *** for ***)\n",
          requests=EMPTY_TOKEN_REQUESTS),
    happy("the client id alone in a reply is shown",
          match={"body": '{"error_msg":"client ' + AK + ' is unknown"}'},
          stdout='data:{\n\t"error_msg":\t"client ' + AK + ' is unknown"\n}\n' + NOT_SIMILAR, status=0),

    # The token.
    happy("token member spelt with capitals", token={"body": '{"Access_Token":"' + TOKEN + '"}'}),
    happy("token reply with trailing text", token={"body": '{"access_token":"' + TOKEN + '"} and more'}),
    happy("token reply in blocks with pauses",
          token={"blocks": ['{"expires_in":86400,"acc', 'ess_token":"' + TOKEN[:30],
                            TOKEN[30:] + '"}'], "pause": 0.2}),
    happy("wrong secret: the refusal is shown, the match goes out with an empty token",
          token={"status": 401, "body": '{"error":"invalid_client",'
                                        '"error_description":"unknown client or wrong secret"}'},
          match=MISSING_TOKEN_REPLY, stdout=MISSING_TOKEN_PRINTED + NOT_SIMILAR, status=0,
          stderr="token reply: no access_token (invalid_client: unknown client or wrong secret)\n",
          requests=EMPTY_TOKEN_REQUESTS),
    happy("token reply with neither token nor description",
          token={"status": 400, "body": '{"expires_in":0}'},
          stderr="token reply: no access_token\n", requests=EMPTY_TOKEN_REQUESTS),
    happy("token refusal with terminal escapes and 10 KiB of text: shown safe and cut",
          token={"status": 401, "body": json.dumps({"error_description": "\x1b[2J\x1b]0;pwned\x07\r"
                                                    + "\u00e9" * 5120})},
          stderr="token reply: no access_token (?[2J?]0;pwned??" + "\u00e9" * 92 + "...)\n",
          requests=EMPTY_TOKEN_REQUESTS),
    happy("token of 4 KiB is sent whole", token=token_reply("t" * 4096),
          requests=[HAPPY_REQUESTS[0], ("POST", match_target("t" * 4096), HAPPY_REQUESTS[1][2])]),
    happy("token with characters that would change the address is encoded",
          token=token_reply("a&b=c#d e/f?g+h%"),
          requests=[HAPPY_REQUESTS[0],
                    ("POST", match_target("a%26b%3Dc%23d%20e%2Ff%3Fg%2Bh%25"), HAPPY_REQUESTS[1][2])]),
    happy("keys with characters that would change the address are encoded",
          env={"FACEMATCH_AK": "id&grant_type=password", "FACEMATCH_SK": "s#cret key"},
          requests=[("GET", "/oauth/2.0/token?grant_type=client_credentials"
                            "&client_id=id%26grant_type%3Dpassword&client_secret=s%23cret%20key", b""),
                    HAPPY_REQUESTS[1]]),

    # Connections: both requests on one where the server keeps it open.
    happy("both requests on one connection", connections=[1, 1]),
    happy("a server that closes after the token reply gets a second connection",
          token=dict(token_reply(), keep_alive=False), connections=[1, 2]),
    happy("a kept connection the server drops mid-request: the body is sent again whole",
          match=dict(success("95.5"), drop_reused=300),
          requests=[HAPPY_REQUESTS[0], ("POST", match_target(), HAPPY_REQUESTS[1][2][:300]),
                    HAPPY_REQUESTS[1]],
          connections=[1, 1, 2]),
    happy("a kept connection the server drops while a large body goes out: sent again whole",
          files=lambda: {"a.jpg": slow_image(), "b.jpg": IMAGE_B},
          match=dict(success("95.5"), drop_reused=300),
          requests=lambda: [HAPPY_REQUESTS[0],
                            ("POST", match_target(), body(b64(slow_image()), b64(IMAGE_B))[:300]),
                            ("POST", match_target(), body(b64(slow_image()), b64(IMAGE_B)))],
          side=lambda: {"a.jpg_base64": b64(slow_image()), "b.jpg_base64": b64(IMAGE_B)},
          connections=[1, 1, 2]),
    happy("a program ended by a signal while it encodes takes its encoders with it",
          env={"PATH": "{dir}/bin:/usr/bin:/bin", "PIDS": "{dir}/pids"}, setup=note_dir,
          token=dict(token_reply(), hook=terminate_program), stdout="", status=-signal.SIGTERM,
          requests=[HAPPY_REQUESTS[0]], side={"a.jpg_base64": None, "b.jpg_base64": None},
          check=lambda d: encoders_gone(d) + nothing_left_in("")(d), killed=True),
    happy("both encoders run while the token request is under way",
          env={"PATH": "{dir}/bin:/usr/bin:/bin", "ENCODERS": "{dir}/encoders"},
          setup=encoding_beside_token, token=dict(token_reply(), hook=lambda r: TOKEN_HOOK["hook"](r)),
          check=both_encoders_running_at_token, quick=True),
    happy("the base64 children hold no descriptor of the program's", check=descriptors_listed, **LISTING),
    happy("TCP keep-alive is on for both requests",
          token=dict(token_reply(), hook=keepalive_seen), match=dict(success("95.5"), hook=keepalive_seen),
          check=keepalive_on, needs=["ss"]),

    happy("a connection whose peer vanished is found dead by keep-alive, the request sent again",
          match=dict(success("95.5"), hook=vanish), check=reappear,
          requests=[HAPPY_REQUESTS[0], HAPPY_REQUESTS[1], HAPPY_REQUESTS[1]], connections=[1, 1, 2],
          needs=["nft"], slow=True),

    # Started with standard input, output or error closed: each is opened on
    # /dev/null, so that no file or socket of the program's takes its number.
    happy("standard input closed", closed=[0], check=reopened_on_null(0), **LISTING),
    happy("standard output closed: nothing lands in a socket or a side file", closed=[1], stdout="",
          check=reopened_on_null(1), **LISTING),
    happy("standard error closed", closed=[2], token={"status": 401, "body": '{"error":"invalid_client"}'},
          match=MISSING_TOKEN_REPLY, stdout=MISSING_TOKEN_PRINTED + NOT_SIMILAR, status=0,
          requests=EMPTY_TOKEN_REQUESTS, check=reopened_on_null(2), **LISTING),
    first_text_empty("standard error closed: the utility's complaint lands in no side file", "",
                     {"a.jpg_base64": b""}, files={"b.jpg": IMAGE_B}, closed=[2], descriptors=True),
    happy("all three closed", closed=[0, 1, 2], stdout="", check=reopened_on_null(0, 1, 2), **LISTING),

    # The progress line, only on a terminal.
    on_slow_link("progress on a terminal while sending and waiting, gone at the end",
                 progress=["sending", "waiting for the answer"]),
    on_slow_link("progress on a terminal 20 columns wide stays within them", tty=20,
                 progress=["sending", "waiting"]),
    on_slow_link("a failure after the progress was shown is said on a clean line",
                 match=dict(success("95.5"), delay=1.2, close="after_headers"),
                 stdout=NOT_SIMILAR, status=0, stderr=PARTIAL, progress=["sending", "waiting"]),
    on_slow_link("a message in the middle of a transfer is said on a clean line",
                 match={"body": '{"pad":"' + "x" * (1 << 20) + '"}', "delay": 1.2},
                 stdout=NOT_SIMILAR, status=0, progress=["sending", "waiting"],
                 stderr="face-match reply: larger than 1 MiB, transfer aborted\n" + WRITE_FAILED),
    on_slow_link("FACEMATCH_PROGRESS=0: nothing on the terminal", env={"FACEMATCH_PROGRESS": "0"}),
    on_slow_link("not a terminal: not a byte of progress", tty=None),
    happy("a quick run on a terminal writes nothing there", tty=60, quick=True),

    # Failures of the network and of trust.
    happy("a build without a service host says so after curl's message", variant="unconfigured",
          server="none", stdout=NOT_SIMILAR, status=0,
          stderr=RESOLVE_FAILED + "facematch: this build has no service host (face-service.invalid is "
                 "a placeholder); build it with -DFACEMATCH_SERVICE_HOST=HOST\n" + RESOLVE_FAILED,
          requests=[]),
    happy("a service that holds the request unanswered: the transfer ends once nothing moves",
          variant="quick_stall", match=dict(success("95.5"), hook=lambda request: True),
          stdout=NOT_SIMILAR, status=0, stderr="curl_easy_perform() failed: Timeout was reached\n"),
    happy("no server listening: both requests fail, side files written", server="none",
          stdout=NOT_SIMILAR, status=0, stderr=CONNECT_FAILED * 2, requests=[]),
    happy("untrusted certificate: nothing is sent", server="untrusted",
          stdout=NOT_SIMILAR, status=0, stderr=PEER_FAILED * 2, requests=[]),
    happy("reply over 1 MiB aborts the transfer",
          match={"body": '{"error_msg":"SUCCESS","result":{"score":99},"pad":"' + "x" * (1 << 20) + '"}'},
          stdout=NOT_SIMILAR, status=0,
          stderr="face-match reply: larger than 1 MiB, transfer aborted\n" + WRITE_FAILED),

    # Images and their paths.
    first_text_empty("missing first image: empty side file, empty image text",
                     "base64: a.jpg: No such file or directory\n", {"a.jpg_base64": b""},
                     files={"b.jpg": IMAGE_B}),
    one_image("the same image twice", "a.jpg"),
    one_image("path with spaces and shell characters", "my photo $(touch pwned); `id`|&.jpg",
              check=no_file_named("pwned")),
    one_image("path that begins with a dash", "-n.jpg"),
    one_image("path that is just a dash names a file, not standard input", "-"),
    one_image("path of 200 characters", "p" * 196 + ".jpg"),
    one_image("path in a subdirectory", "dir/sub/photo.jpg"),
    happy("two empty texts are taken as paths", argv=["", ""], files={},
          match=ERROR_REPLY, stdout=ERROR_PRINTED + NOT_SIMILAR, status=0,
          stderr=EMPTY_PATH_MESSAGE * 2,
          requests=[HAPPY_REQUESTS[0], ("POST", match_target(), body(b"", b""))],
          side={"_base64": b""}),

    # Servers that break off, answer in pieces, or answer with errors.
    happy("token reply cut after its headers: the match goes out with an empty token",
          token=dict(token_reply(), close="after_headers"), stderr=PARTIAL,
          requests=EMPTY_TOKEN_REQUESTS),
    happy("token reply cut in the middle of its body",
          token=dict(token_reply(), close="mid_body"), stderr=PARTIAL,
          requests=EMPTY_TOKEN_REQUESTS),
    happy("face-match reply cut after its headers", match=dict(success("95.5"), close="after_headers"),
          stdout=NOT_SIMILAR, status=0, stderr=PARTIAL),
    happy("face-match reply cut in the middle of its body", match=dict(success("95.5"), close="mid_body"),
          stdout=NOT_SIMILAR, status=0, stderr=PARTIAL),
    happy("token reply over 1 MiB aborts its transfer",
          token={"body": '{"access_token":"' + TOKEN + '","pad":"' + "x" * (1 << 20) + '"}'},
          stderr="token reply: larger than 1 MiB, transfer aborted\n" + WRITE_FAILED,
          requests=EMPTY_TOKEN_REQUESTS),
    happy("reply of exactly 1 MiB is taken",
          match={"body": PADDED[:-1] + " " * ((1 << 20) - len(PADDED)) + "}"},
          stdout=PADDED_PRINTED + SIMILAR),
    happy("replies in hundreds of one-byte blocks are read whole",
          token=in_blocks(token_reply()["body"], 1, 0.001), match=in_blocks(PADDED, 1, 0.001),
          stdout=PADDED_PRINTED + SIMILAR),
    happy("HTTP 500 with a JSON error body", match=dict(ERROR_REPLY, status=500),
          stdout=ERROR_PRINTED + NOT_SIMILAR, status=0),
    happy("HTTP 404 with an HTML body", match={"status": 404, "content_type": "text/html",
                                               "body": "<html>\n<h1>Not Found</h1>\n</html>\n"},
          stdout="data:<html>\n<h1>Not Found</h1>\n</html>\n\n" + NOT_SIMILAR, status=0),
    happy("token endpoint HTTP 500 with JSON: empty token",
          token={"status": 500, "body": '{"error":"server_error"}'},
          stderr="token reply: no access_token (server_error)\n", requests=EMPTY_TOKEN_REQUESTS),
    happy("token endpoint HTTP 404 with HTML: empty token",
          token={"status": 404, "content_type": "text/html", "body": "<html>Not Found</html>"},
          stderr="token reply: no access_token\n", requests=EMPTY_TOKEN_REQUESTS),
    happy("token member that is not a string: empty token",
          token={"body": '{"access_token":["' + TOKEN + '"]}'},
          stderr="token reply: no access_token\n", requests=EMPTY_TOKEN_REQUESTS),
    happy("expired certificate: nothing is sent", server="expired",
          stdout=NOT_SIMILAR, status=0, stderr=PEER_FAILED * 2, requests=[]),

    # Hostile local input.
    first_text_empty("image path that is a directory: refused before any utility runs",
                     "photos: not a regular file\n",
                     {"photos_base64": b""}, argv=["photos", "b.jpg"], files={"b.jpg": IMAGE_B},
                     setup=make_dir("photos")),
    first_text_empty("a photo that is a FIFO: refused at once, no hang", "a.jpg: not a regular file\n",
                     {"a.jpg_base64": b""}, files={"b.jpg": IMAGE_B},
                     setup=lambda d: os.mkfifo(os.path.join(d, "a.jpg"))),
    first_text_empty("a photo that links to /dev/zero: refused at once, no endless side file",
                     "a.jpg: not a regular file\n", {"a.jpg_base64": b""}, files={"b.jpg": IMAGE_B},
                     setup=lambda d: os.symlink("/dev/zero", os.path.join(d, "a.jpg"))),
    first_text_empty("unreadable image, run by an unprivileged user",
                     "base64: a.jpg: Permission denied\n", {"a.jpg_base64": b""},
                     user=NOBODY, setup=chmod("a.jpg", 0)),
    happy("a photo folder that cannot be written: one message, the photos still compared",
          stderr="ro/a.jpg_base64: Permission denied\n", side={"ro/a.jpg_base64": None,
                                                               "b.jpg_base64": b64(IMAGE_B)},
          user=NOBODY, argv=["ro/a.jpg", "b.jpg"], files={"b.jpg": IMAGE_B},
          env={"TMPDIR": "{dir}/tmp"}, setup=read_only_folder, check=nothing_left_in("tmp")),
    # Side files on a shared machine: only the caller's own, and private.
    happy("another user's side file in a sticky folder, rewritten all through the run: "
          "never read, the photo's own text sent",
          stderr="a.jpg_base64: Operation not permitted\n",
          side={"a.jpg_base64": PlantedSideFile.TEXT, "b.jpg_base64": b64(IMAGE_B)},
          user=NOBODY, setup=PLANTED.setup, check=lambda d: PLANTED.check(d) + nothing_left_in("")(d)),
    happy("a side file with another link: replaced as a name, the other name untouched",
          side={**HAPPY_SIDE, "elsewhere": b"must stay untouched"}, setup=plant_hard_link),
    happy("an earlier side file someone holds open never shows them the new text",
          setup=HELD.setup, check=HELD.check),
    happy("side files are made with mode 0600 whatever the umask", check=side_files_private),
    happy("an earlier side file of the caller's own is replaced by one of mode 0600",
          setup=old_side_file, check=side_files_private),
    happy("a side file is private from the moment it exists, before a byte is in it",
          env={"PATH": "{dir}/bin:/usr/bin:/bin"},
          setup=utility('exec 3>&1; stat -L -c %a /proc/$$/fd/3 >> modes; exec 3>&-; exec /usr/bin/base64 "$@"'),
          check=modes_while_encoding),
    *[message_of_length(length) for length in (511, 512, 513)],
    happy("link planted at the side file's name is replaced, never followed",
          setup=plant_link, check=link_untouched),
    happy("zero-byte image", files={"a.jpg": b"", "b.jpg": IMAGE_B}, requests=FIRST_EMPTY_REQUESTS,
          side={"a.jpg_base64": b"", "b.jpg_base64": b64(IMAGE_B)}),
    happy("a large body follows its headers at once, without waiting for a go-ahead",
          files=lambda: {"a.jpg": slow_image(), "b.jpg": IMAGE_B},
          match=dict(success("95.5"), no_continue=True), body_wait_under=0.5, quick=True,
          requests=lambda: [HAPPY_REQUESTS[0],
                            ("POST", match_target(), body(b64(slow_image()), b64(IMAGE_B)))],
          side=lambda: {"a.jpg_base64": b64(slow_image()), "b.jpg_base64": b64(IMAGE_B)}),
    happy("image of 40 MiB: body exact", files=lambda: {"a.jpg": big_image(), "b.jpg": IMAGE_B},
          requests=lambda: [HAPPY_REQUESTS[0],
                            ("POST", match_target(), body(b64(big_image()), b64(IMAGE_B)))],
          side=lambda: {"a.jpg_base64": b64(big_image()), "b.jpg_base64": b64(IMAGE_B)}),
    happy("base64 missing from PATH: one message per image, the run goes on",
          env={"PATH": "{dir}/bin"}, setup=make_dir("bin"),
          match=ERROR_REPLY, stdout=ERROR_PRINTED + NOT_SIMILAR, status=0,
          stderr="base64: No such file or directory\n" * 2,
          requests=[HAPPY_REQUESTS[0], ("POST", match_target(), body(b"", b""))],
          side={"a.jpg_base64": b"", "b.jpg_base64": b""}),
    happy("a base64 that leaves a process behind holding its standard error does not hold the run",
          env={"PATH": "{dir}/bin:/usr/bin:/bin"},
          setup=utility('sleep 600 & echo $! >> left; exec /usr/bin/base64 "$@"'), check=end_left_behind),
    happy("busybox's base64", env={"PATH": "{dir}/bin:/usr/bin:/bin"}, setup=utility("->busybox"),
          needs=["busybox"]),
    happy("a base64 that wraps at 64 columns: carried as it comes",
          env={"PATH": "{dir}/bin:/usr/bin:/bin"}, setup=utility('exec /usr/bin/base64 -w 64 "$@"'),
          requests=[HAPPY_REQUESTS[0],
                    ("POST", match_target(), body(wrapped(IMAGE_A, 64), wrapped(IMAGE_B, 64)))],
          side={"a.jpg_base64": wrapped(IMAGE_A, 64), "b.jpg_base64": wrapped(IMAGE_B, 64)}),
    happy("a base64 that writes one line without a line end",
          env={"PATH": "{dir}/bin:/usr/bin:/bin"}, setup=utility('exec /usr/bin/base64 -w 0 "$@"'),
          requests=[HAPPY_REQUESTS[0],
                    ("POST", match_target(), body(wrapped(IMAGE_A, 0), wrapped(IMAGE_B, 0)))],
          side={"a.jpg_base64": wrapped(IMAGE_A, 0), "b.jpg_base64": wrapped(IMAGE_B, 0)}),

    # A busy service is waited for; only the reply that decides is shown.
    happy("a busy face-match service is asked again, its busy reply not shown",
          match=[busy(503, "0"), success("95.5")], stderr=waiting("face-match", 503, 0),
          requests=[HAPPY_REQUESTS[0], HAPPY_REQUESTS[1], HAPPY_REQUESTS[1]]),
    happy("a busy token endpoint is asked again",
          token=[busy(429, "0"), token_reply()], stderr=waiting("token", 429, 0),
          requests=[HAPPY_REQUESTS[0], HAPPY_REQUESTS[0], HAPPY_REQUESTS[1]]),
    happy("busy without Retry-After: asked again after a second",
          match=[busy(503), success("95.5")], stderr=waiting("face-match", 503, 1),
          requests=[HAPPY_REQUESTS[0], HAPPY_REQUESTS[1], HAPPY_REQUESTS[1]]),
    happy("Retry-After as an HTTP date that has passed: asked again at once",
          match=[busy(503, "Wed, 21 Oct 2015 07:28:00 GMT"), success("95.5")],
          stderr=waiting("face-match", 503, 0),
          requests=[HAPPY_REQUESTS[0], HAPPY_REQUESTS[1], HAPPY_REQUESTS[1]]),
    happy("a service busy every time: given up after 3 more tries, a failure",
          match=busy(503, "0"), stdout=NOT_SIMILAR, status=0,
          stderr=waiting("face-match", 503, 0) * 3 + giving_up("face-match", 503),
          requests=[HAPPY_REQUESTS[0]] + [HAPPY_REQUESTS[1]] * 4),
    happy("a wait beyond the run's 60 s: given up at once",
          match=busy(429, "61"), stdout=NOT_SIMILAR, status=0, stderr=giving_up("face-match", 429)),
    happy("a 500 whose body reports success keeps its meaning, asked once",
          match=dict(success("95.5"), status=500)),
    on_slow_link("a wait for a busy service is shown on the progress line",
                 match=[busy(503, "2"), success("95.5")], stderr=waiting("face-match", 503, 2),
                 progress=["sending", "the service is busy; trying again in"],
                 requests=lambda: [HAPPY_REQUESTS[0]] + [("POST", match_target(),
                                                          body(b64(slow_image()), b64(IMAGE_B)))] * 2),
    happy("a final answer while the body goes out is the answer: shown, the body not sent again",
          files=lambda: {"a.jpg": big_image(), "b.jpg": IMAGE_B},
          side=lambda: {"a.jpg_base64": b64(big_image()), "b.jpg_base64": b64(IMAGE_B)},
          match={"status": 413, "body": '{"error_code":3,"error_msg":"the body is larger than 20971520 bytes"}',
                 "before_body": True, "no_continue": True},
          stdout='data:{\n\t"error_code":\t3,\n\t"error_msg":\t"the body is larger than 20971520 bytes"\n}\n'
                 + NOT_SIMILAR, status=0,
          requests=[HAPPY_REQUESTS[0], ("POST", match_target(), b"")]),
    # The utility's own outcome counts.
    first_text_empty("a base64 that fails part way: its partial text is not sent",
                     "base64: write error: No space left on device\n", {"a.jpg_base64": b""},
                     env={"PATH": "{dir}/bin:/usr/bin:/bin"},
                     setup=utility('case "$(readlink /proc/$$/fd/0)" in */a.jpg) echo QUFBQUFB; '
                                   'echo "base64: write error: No space left on device" >&2; exit 1;; '
                                   'esac; exec /usr/bin/base64 "$@"')),
    first_text_empty("a base64 that is killed: its partial text is not sent, the cause said",
                     "a.jpg: base64 was ended by signal 9\n", {"a.jpg_base64": b""},
                     env={"PATH": "{dir}/bin:/usr/bin:/bin"},
                     setup=utility('case "$(readlink /proc/$$/fd/0)" in */a.jpg) echo QUFBQUFB; kill -9 $$;; esac; '
                                   'exec /usr/bin/base64 "$@"')),
    happy("a base64 that leaves a chatty process behind: the run ends when the utility ends",
          env={"PATH": "{dir}/bin:/usr/bin:/bin"}, setup=chatty_leftover, check=end_left_behind,
          stderr=re.compile(r"(chatter\n)*")),
    happy("the utility cannot read the keys through the program's /proc", user=NOBODY,
          env={"PATH": "{dir}/bin:/usr/bin:/bin"},
          setup=utility('cat /proc/$PPID/environ > leaked 2>/dev/null; exec /usr/bin/base64 "$@"'),
          check=keys_unread),

    # Nothing invisible reaches a terminal.
    happy("a reply with bidi and zero-width characters, on a terminal: shown as ?",
          match={"body": INVISIBLE_JSON}, stdout_tty=True, stdout=INVISIBLE_SHOWN + NOT_SIMILAR, status=0),
    happy("a reply with bidi and zero-width characters, into a pipe: as printed",
          match={"body": INVISIBLE_JSON}, stdout=INVISIBLE_PRINTED + NOT_SIMILAR, status=0),
    first_text_empty("a photo name with escapes, in a message on a terminal: shown as ?",
                     "?]0;pwned??[2J???p.jpg: not a regular file\n", {ESCAPING_PHOTO + "_base64": b""},
                     argv=[ESCAPING_PHOTO, "b.jpg"], files={"b.jpg": IMAGE_B}, tty=80,
                     env={"FACEMATCH_PROGRESS": "0"},
                     setup=lambda d: os.mkfifo(os.path.join(d, ESCAPING_PHOTO))),
    first_text_empty("a photo name with escapes, in a message into a pipe: as it is",
                     ESCAPING_PHOTO + ": not a regular file\n", {ESCAPING_PHOTO + "_base64": b""},
                     argv=[ESCAPING_PHOTO, "b.jpg"], files={"b.jpg": IMAGE_B},
                     setup=lambda d: os.mkfifo(os.path.join(d, ESCAPING_PHOTO))),

    # Where the text cannot go at all: neither beside the photo nor in TMPDIR.
    happy("a photo folder and a TMPDIR that cannot be written: both said, that photo's text empty",
          user=NOBODY, argv=["ro/a.jpg", "b.jpg"], files={"b.jpg": IMAGE_B},
          env={"TMPDIR": "{dir}/tmp"}, setup=lambda d: (read_only_folder(d), os.chmod(os.path.join(d, "tmp"), 0o555)),
          stderr=re.compile(r"ro/a\.jpg_base64: Permission denied\n/\S+/tmp: Permission denied\n"),
          match=ERROR_REPLY, stdout=ERROR_PRINTED + NOT_SIMILAR, status=0, requests=FIRST_EMPTY_REQUESTS,
          side={"ro/a.jpg_base64": None, "b.jpg_base64": b64(IMAGE_B)},
          not_under_valgrind="valgrind keeps its own files in TMPDIR, which this row makes unwritable"),

    # The run's waiting for a busy service is bounded in all, not wait by wait
    # (this build waits 6 s in all).
    happy("waits for a busy service count together: given up when they would pass the run's bound",
          variant="quick_busy", match=busy(503, "3"), stdout=NOT_SIMILAR, status=0,
          stderr=waiting("face-match", 503, 3) * 2 + giving_up("face-match", 503),
          requests=[HAPPY_REQUESTS[0]] + [HAPPY_REQUESTS[1]] * 3),

    # A refused token's message: the secret hidden alone too, empty members left out.
    happy("a token refusal that repeats only the secret: hidden",
          token={"status": 401, "body": json.dumps({"error": "invalid_client",
                                                    "error_description": f"secret {SK} is wrong"})},
          match=MISSING_TOKEN_REPLY, stdout=MISSING_TOKEN_PRINTED + NOT_SIMILAR, status=0,
          stderr="token reply: no access_token (invalid_client: secret *** is wrong)\n",
          requests=EMPTY_TOKEN_REQUESTS),
    *[happy(f"a token refusal with an empty {empty}: only the other",
            token={"status": 401, "body": body}, match=MISSING_TOKEN_REPLY,
            stdout=MISSING_TOKEN_PRINTED + NOT_SIMILAR, status=0,
            stderr=f"token reply: no access_token ({said})\n", requests=EMPTY_TOKEN_REQUESTS)
      for empty, body, said in [
          ("error", '{"error":"","error_description":"unknown client"}', "unknown client"),
          ("description", '{"error":"invalid_client","error_description":""}', "invalid_client")]],

    # Photos where users keep them.
    *[row for kind, user in STORAGES for row in [
        *on_storage(kind, user, "compared, exact on the wire"),
        # Not on the FAT image: fusefat hands one of two processes reading
        # one file at once zeros for its bytes (a kernel's FAT does not).
        *(on_storage(kind, user, "the same photo twice", argv=["a.jpg", "a.jpg"],
                    requests=[HAPPY_REQUESTS[0],
                              ("POST", match_target(), body(b64(IMAGE_A), b64(IMAGE_A)))],
                    side={"a.jpg_base64": b64(IMAGE_A)}) if kind != "fat" else []),
        *on_storage(kind, user, "a missing photo: an empty side file, one message",
                    files={"b.jpg": IMAGE_B}, stderr="base64: a.jpg: No such file or directory\n",
                    match=ERROR_REPLY, stdout=ERROR_PRINTED + NOT_SIMILAR, status=0,
                    requests=FIRST_EMPTY_REQUESTS, side={"a.jpg_base64": b"", "b.jpg_base64": b64(IMAGE_B)}),
    ]],
]


# ---- Rows that guard what a slip in the code would let through unseen:
# a base64 that cannot start or talks a lot, drops on fresh and kept
# connections, a trickled reply, the settings the utility is given.

# How a connection closed under a request is told: which of these depends on
# whether the close or the reset reached the program first.
CONNECTION_ENDED = re.compile(r"curl_easy_perform\(\) failed: (?:Server returned nothing "
                              r"\(no headers, no data\)|Recv failure: Connection reset by peer|"
                              r"Failed sending data to the peer)\n")

EARLIER_TEXT = {"a.jpg_base64": b64(IMAGE_B), "b.jpg_base64": b64(IMAGE_A)}


def earlier_side_files(case_dir):
    """Side files of an earlier run, each holding the other photo's text."""
    for name, text in EARLIER_TEXT.items():
        with open(os.path.join(case_dir, name), "wb") as f:
            f.write(text)


def complaint(photo):
    """200 KB that the talkative base64 below writes about PHOTO."""
    line = f"complaint about {photo}\n"
    return (line * (204800 // len(line) + 1))[:204800]


# A base64 that takes its time and then says a lot before it encodes: more
# than a pipe holds, after the program has had time to think it silent.
TALKATIVE = ('sleep 0.3; yes "complaint about $(basename "$(readlink /proc/$$/fd/0)")" | head -c 204800 >&2; '
             'exec /usr/bin/base64 "$@"')

# A reply whose last 24 bytes come one at a time, half a second apart:
# 2 bytes a second for 12 s: longer than the variant's 3 s stall limit
# after the request's own bytes have left libcurl's 6 s reckoning of the speed.
TRICKLED = '{"result":{"score":95.5},"error_msg":"SUCCESS"}'
TRICKLED_PRINTED = 'data:{\n\t"result":\t{\n\t\t"score":\t95.5\n\t},\n\t"error_msg":\t"SUCCESS"\n}\n'

ENVIRONMENT_LISTING = dict(LISTING, env={**LISTING["env"], "FACEMATCH_PROGRESS": "0",
                                         "FACEMATCH_AKX": "not a key", "FACEMATCH_SK_OLD": "nor this"})


def large_body(**changes):
    """The 1.5 MB photo first: its body asks for the go-ahead."""
    row = dict(files=lambda: {"a.jpg": slow_image(), "b.jpg": IMAGE_B},
               side=lambda: {"a.jpg_base64": b64(slow_image()), "b.jpg_base64": b64(IMAGE_B)})
    row.update(changes)
    return row


def large_request():
    return ("POST", match_target(), body(b64(slow_image()), b64(IMAGE_B)))


CASES += [
    happy("a base64 that cannot be started: no earlier side file's text is sent",
          wrapper=["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "without_fork.py")],
          setup=earlier_side_files, match=ERROR_REPLY, stdout=ERROR_PRINTED + NOT_SIMILAR, status=0,
          stderr="base64: Resource temporarily unavailable\n" * 2,
          requests=[HAPPY_REQUESTS[0], ("POST", match_target(), body(b"", b""))], side={}),
    happy("a base64 that pauses, then writes 200 KB of complaints: all passed on, the run goes on",
          env={"PATH": "{dir}/bin:/usr/bin:/bin"}, setup=utility(TALKATIVE),
          stderr=complaint("a.jpg") + complaint("b.jpg")),
    happy("a request dropped mid-body on a fresh connection is not sent again",
          token=dict(token_reply(), keep_alive=False), match=dict(success("95.5"), drop_fresh=300),
          stdout=NOT_SIMILAR, status=0,
          stderr=CONNECTION_ENDED,
          requests=[HAPPY_REQUESTS[0], ("POST", match_target(), HAPPY_REQUESTS[1][2][:300])],
          connections=[1, 2]),
    happy("a kept connection the server closes once it has the whole body, answering nothing: "
          "sent again whole",
          match=dict(success("95.5"), drop_reused_whole=True),
          requests=lambda: [HAPPY_REQUESTS[0], large_request(), large_request()],
          connections=[1, 1, 2], **large_body()),
    happy("a reply trickled at 2 bytes a second is read whole within the stall limit",
          variant="quick_stall",
          match={"blocks": [TRICKLED[:-24], *TRICKLED[-24:]], "pause": 0.5},
          stdout=TRICKLED_PRINTED + SIMILAR),
    happy("the other FACEMATCH_ settings reach the base64 children, only the keys are kept back",
          check=descriptors_listed, **ENVIRONMENT_LISTING),
]

# The keys file and the trace, in rows of their own.
import cases_keys  # noqa: E402

CASES += cases_keys.ROWS

# Races, stray signals, the trace's redaction and resends.
import cases_races  # noqa: E402

CASES += cases_races.ROWS

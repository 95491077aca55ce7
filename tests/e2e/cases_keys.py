"""Rows of the end-to-end table about the keys file and the trace (the
table, cases.CASES, takes them in at its end)."""

import os
import re
import stat

import cases
from cases import (AK, HAPPY_REQUESTS, IMAGE_A, IMAGE_B, SK, TOKEN, TOKEN_TARGET, b64, happy,
                   nothing_happens, on_slow_link, slow_image)

DEFAULT = "home/.config/facematch/keys"
SHOWN_DEFAULT = "~/.config/facematch/keys"
# Neither key in the environment; the default keys file under the row's HOME.
FROM_FILE = {"FACEMATCH_AK": None, "FACEMATCH_SK": None, "HOME": "{dir}/home"}
KEYS_TEXT = f"client_id = {AK}\nclient_secret = {SK}\n".encode()
# Keys the run must not use: where one turns up in a request, the wrong
# file or the wrong one of file and environment was taken.
WRONG = b"client_id = wrong-id\nclient_secret = wrong-secret\n"


def keys_file(name, text=KEYS_TEXT, mode=0o600, owner=None):
    """Writes TEXT to NAME in the case directory with MODE and, when given,
    OWNER (uid, gid)."""
    def setup(case_dir):
        path = os.path.join(case_dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text)
        os.chmod(path, mode)
        if owner:
            os.chown(path, *owner)
    return setup


def all_of(*setups):
    def setup(case_dir):
        for one in setups:
            one(case_dir)
    return setup


def linked_to_private(case_dir):
    """The default name a link (mode 0777, as links are) to a private file
    kept elsewhere, as dotfile managers do."""
    keys_file("dotfiles/facematch-keys")(case_dir)
    os.makedirs(os.path.join(case_dir, os.path.dirname(DEFAULT)))
    os.symlink(os.path.join(case_dir, "dotfiles/facematch-keys"), os.path.join(case_dir, DEFAULT))


def refused(name, stderr, setup, env=FROM_FILE, root=False):
    row = nothing_happens(name, ["a.jpg", "b.jpg"], 2, stderr=stderr, env=env)
    row.setup, row.root = setup, root
    return row


# Another owner in the runner's (root's) group, and the runner in another
# group: a check of the group in place of the owner fails one of them.
OTHER_OWNER = (4242, 0)
OWN_IN_OTHER_GROUP = (0, 4343)

KEY_ROWS = [
    happy("keys file: ~/.config/facematch/keys", env=FROM_FILE, setup=keys_file(DEFAULT)),
    happy("keys file: $XDG_CONFIG_HOME/facematch/keys, over the one in HOME",
          env={**FROM_FILE, "XDG_CONFIG_HOME": "{dir}/xdg"},
          setup=all_of(keys_file("xdg/facematch/keys"), keys_file(DEFAULT, WRONG))),
    happy("keys file: $FACEMATCH_KEYS, over the others",
          env={**FROM_FILE, "XDG_CONFIG_HOME": "{dir}/xdg", "FACEMATCH_KEYS": "{dir}/mine"},
          setup=all_of(keys_file("mine"), keys_file("xdg/facematch/keys", WRONG),
                       keys_file(DEFAULT, WRONG))),
    happy("keys file: FACEMATCH_AK from the environment beside client_secret from the file",
          env={**FROM_FILE, "FACEMATCH_AK": AK},
          setup=keys_file(DEFAULT, b"client_id = wrong-id\nclient_secret = " + SK.encode() + b"\n")),
    happy("keys file: FACEMATCH_SK from the environment wins over the file's client_secret",
          env={**FROM_FILE, "FACEMATCH_SK": SK},
          setup=keys_file(DEFAULT, b"client_secret=wrong-secret\nclient_id=" + AK.encode() + b"\n")),
    happy("keys file: comments, blank lines, tabs, no spaces, CRLF line ends",
          env=FROM_FILE,
          setup=keys_file(DEFAULT, b"# facematch keys\r\n\r\n  \t\nclient_id=" + AK.encode() +
                          b"\r\n\t# the secret\n\tclient_secret\t=  " + SK.encode() + b"  ")),
    happy("keys file: a link to a private file is followed", env=FROM_FILE, setup=linked_to_private),
    refused("keys file: mode 0644 refused, nothing sent",
            f"{SHOWN_DEFAULT}: may be read or written by group or others (mode 0644; chmod 600 it)\n",
            keys_file(DEFAULT, mode=0o644)),
    refused("keys file: mode 0660 refused, nothing sent",
            f"{SHOWN_DEFAULT}: may be read or written by group or others (mode 0660; chmod 600 it)\n",
            keys_file(DEFAULT, mode=0o660)),
    refused("keys file: mode 0602 refused, nothing sent",
            f"{SHOWN_DEFAULT}: may be read or written by group or others (mode 0602; chmod 600 it)\n",
            keys_file(DEFAULT, mode=0o602)),
    refused("keys file: another owner refused, nothing sent", f"{SHOWN_DEFAULT}: owned by another user\n",
            keys_file(DEFAULT, owner=OTHER_OWNER), root=True),
    happy("keys file: one's own in another group is taken", env=FROM_FILE,
          setup=keys_file(DEFAULT, owner=OWN_IN_OTHER_GROUP), root=True),
    refused("keys file: a directory refused, nothing sent", f"{SHOWN_DEFAULT}: not a regular file\n",
            cases.make_dir(DEFAULT, 0o700)),
    refused("keys file: a FIFO refused at once, never waited on",
            f"{SHOWN_DEFAULT}: not a regular file\n",
            lambda case_dir: (os.makedirs(os.path.join(case_dir, os.path.dirname(DEFAULT))),
                              os.mkfifo(os.path.join(case_dir, DEFAULT), 0o600))),
    refused("keys file: an empty FACEMATCH_KEYS is an error", "facematch: FACEMATCH_KEYS is empty\n",
            keys_file(DEFAULT), env={**FROM_FILE, "FACEMATCH_KEYS": ""}),
    refused("keys file: a link to a file others may read refused, nothing sent",
            "keys-link: may be read or written by group or others (mode 0644; chmod 600 it)\n",
            all_of(keys_file("open-keys", mode=0o644),
                   lambda case_dir: os.symlink("open-keys", os.path.join(case_dir, "keys-link"))),
            env={**FROM_FILE, "FACEMATCH_KEYS": "keys-link"}),
    refused("keys file: a line that cannot be read is named, nothing sent",
            f'{SHOWN_DEFAULT}:3: not a "name = value" line\n',
            keys_file(DEFAULT, b"# keys\nclient_id = " + AK.encode() + b"\n" + SK.encode() + b"\n")),
    refused("keys file: an unknown name is refused without showing it",
            f"{SHOWN_DEFAULT}:1: the name is neither client_id nor client_secret\n",
            keys_file(DEFAULT, b"secret = " + SK.encode() + b"\n")),
    refused("keys file: a key given twice is refused",
            f"{SHOWN_DEFAULT}:2: a second client_id\n",
            keys_file(DEFAULT, b"client_id = a\nclient_id = b\nclient_secret = c\n")),
    refused("keys file: a missing $FACEMATCH_KEYS is an error",
            "no-such-keys: No such file or directory\n", None,
            env={**FROM_FILE, "FACEMATCH_KEYS": "no-such-keys"}),
    refused("keys file: the file lacks the key the environment lacks",
            f"facematch: FACEMATCH_SK is not set, and {SHOWN_DEFAULT} has no client_secret\n",
            keys_file(DEFAULT, b"client_id = x\n"), env={**FROM_FILE, "FACEMATCH_AK": AK}),
    refused("keys file: an empty value is empty",
            f"facematch: FACEMATCH_AK is not set, and {SHOWN_DEFAULT} has an empty client_id\n",
            keys_file(DEFAULT, b"client_id =\nclient_secret = s\n")),
    refused("keys file: neither key anywhere says where it looked",
            f"facematch: FACEMATCH_AK and FACEMATCH_SK are not set, and there is no {SHOWN_DEFAULT}\n",
            None),
    refused("keys file: an empty FACEMATCH_SK is not filled in from the file",
            "facematch: FACEMATCH_SK is empty\n", keys_file(DEFAULT),
            env={**FROM_FILE, "FACEMATCH_SK": ""}),
    # The environment holds both keys: the file is never opened, whatever it is.
    happy("keys file: not looked at when the environment has both keys",
          env={"HOME": "{dir}/home"}, setup=keys_file(DEFAULT, WRONG, mode=0o644)),
]


# --- The trace -------------------------------------------------------------

# The stand-in's two replies, which hold the token and must not show.
TOKEN_REPLY_BODY = cases.token_reply()["body"].encode()
MATCH_REPLY_BODY = cases.success("95.5")["body"].encode()
WINDOW = 16


def windows(text):
    return {text[i:i + WINDOW] for i in range(0, max(len(text) - WINDOW + 1, 1))}


def trace_problems(trace, version, images=(IMAGE_A, IMAGE_B)):
    """What is wrong with TRACE, the bytes of a trace of the ordinary run
    over HTTP VERSION ("1.1" or "2")."""
    problems = []
    text = trace.decode("utf-8", "replace")
    lines = text.replace("\r\n", "\n").split("\n")

    def has(pattern, what):
        if not any(re.search(pattern, line) for line in lines):
            problems.append(f"the trace holds no {what} ({pattern!r})")

    has(r"\* SSL connection using TLSv1\.[23] / \S+", "TLS version and cipher")
    has(r"\*  subject: .*CN ?= ?facematch-service\.test", "certificate subject")
    has(r"\*  issuer: ", "certificate issuer")
    has(r"\* (Connected to|Trying) .*127\.0\.0\.1", "address")
    has(r"\* Re-using existing connection #0", "word on the connection's reuse")
    status_line = "HTTP/2 200" if version == "2" else "HTTP/1.1 200 OK"
    statuses = sum(1 for line in lines if re.search(r"< " + re.escape(status_line) + r" ?$", line))
    if statuses != 2:
        problems.append(f"the trace holds {statuses} status lines {status_line!r}, expected 2")
    has(r"> GET /oauth/2\.0/token\?grant_type=client_credentials&client_id=" + AK +
        r"&client_secret=\*\*\* HTTP/" + re.escape(version), "token request line, redacted")
    has(r"> POST /rest/2\.0/face/v3/match\?access_token=\*\*\* HTTP/" + re.escape(version),
        "face-match request line, redacted")
    body_size = len(cases.body(b64(images[0]), b64(images[1])))
    has(rf"> \[body: {body_size} bytes\]", "size of the body sent")
    has(rf"< \[body: {len(MATCH_REPLY_BODY)} bytes\]", "size of the face-match reply")
    has(rf"< \[body: {len(TOKEN_REPLY_BODY)} bytes\]", "size of the token reply")
    # Over every byte: not the secret, not the token (nor a good piece of
    # either), not a piece of either photo's text or of either reply.
    for secret, name in ((SK, "client secret"), (TOKEN, "token")):
        for piece in (secret, secret[:WINDOW], secret[-WINDOW:]):
            if piece.encode() in trace:
                problems.append(f"the trace holds the {name} ({piece!r})")
    for data, name in [(b64(image), f"photo {i + 1}'s Base64 text") for i, image in enumerate(images)] + \
                      [(TOKEN_REPLY_BODY, "token reply"), (MATCH_REPLY_BODY, "face-match reply")]:
        leaked = windows(data.replace(b"\n", b"")) | windows(data)
        if windows(trace) & leaked:
            problems.append(f"the trace holds a piece of the {name}")
    return problems


def traced_stderr(version):
    return lambda received: trace_problems(received, version)


def trace_file_check(name, version):
    def check(case_dir):
        path = os.path.join(case_dir, name)
        if os.path.islink(path) or not os.path.isfile(path):
            return [f"{name} is not a regular file"]
        mode = stat.S_IMODE(os.stat(path).st_mode)
        problems = [] if mode == 0o600 else [f"{name} has mode {oct(mode)}, expected 0o600"]
        with open(path, "rb") as f:
            problems += trace_problems(f.read(), version)
        return problems
    return check


def plant_hard_link_at(name):
    def setup(case_dir):
        with open(os.path.join(case_dir, "precious"), "wb") as f:
            f.write(b"must stay untouched")
        os.link(os.path.join(case_dir, "precious"), os.path.join(case_dir, name))
    return setup


def precious_untouched(case_dir):
    with open(os.path.join(case_dir, "precious"), "rb") as f:
        return [] if f.read() == b"must stay untouched" else ["the file linked at the trace's name was written"]


def no_trace_on_terminal(received):
    """A trace on the terminal, and not a byte of the progress line: every
    carriage return is a line end's."""
    problems = trace_problems(received, "1.1", (slow_image(), IMAGE_B))
    if b"\r" in received.replace(b"\r\n", b"") or b"facematch: sending" in received:
        problems.append("the progress line was drawn over the trace")
    return problems


TRACE_ROWS = [
    happy("trace: FACEMATCH_TRACE=1 on standard error, HTTP/1.1", env={"FACEMATCH_TRACE": "1"},
          stderr_check=traced_stderr("1.1")),
    happy("trace: FACEMATCH_TRACE=1 on standard error, HTTP/2", env={"FACEMATCH_TRACE": "1"},
          stderr_check=traced_stderr("2"), h2=True, needs=["nginx"]),
    happy("trace: to a file made with mode 0600, HTTP/1.1",
          env={"FACEMATCH_TRACE": "trace.log"}, check=trace_file_check("trace.log", "1.1")),
    happy("trace: to a file, HTTP/2", env={"FACEMATCH_TRACE": "{dir}/trace.log"},
          check=trace_file_check("trace.log", "2"), h2=True, needs=["nginx"]),
    happy("trace: a file at its name is replaced, never written through",
          env={"FACEMATCH_TRACE": "trace.log"}, setup=plant_hard_link_at("trace.log"),
          check=lambda case_dir: precious_untouched(case_dir) +
                                 trace_file_check("trace.log", "1.1")(case_dir)),
    happy("trace: a link at its name is refused, the run goes on untraced",
          env={"FACEMATCH_TRACE": "trace.log"},
          setup=lambda case_dir: (plant_hard_link_at("other")(case_dir),
                                  os.symlink("precious", os.path.join(case_dir, "trace.log"))),
          stderr="trace.log: not a regular file; the trace replaces only a regular file\n",
          check=lambda case_dir: precious_untouched(case_dir) +
                                 ([] if os.path.islink(os.path.join(case_dir, "trace.log"))
                                  else ["the link at the trace's name was replaced"])),
    happy("trace: FACEMATCH_TRACE=0 is off", env={"FACEMATCH_TRACE": "0"}),
    on_slow_link("trace: on a terminal, no progress line", env={"FACEMATCH_TRACE": "1"},
                 stderr_check=no_trace_on_terminal),
]

ROWS = KEY_ROWS + TRACE_ROWS

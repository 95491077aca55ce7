"""Runs one table case: makes its files, serves its script, runs facematch,
and compares everything it did with what the case expects."""

import contextlib
import dataclasses
import fcntl
import os
import pty
import re
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import time
from typing import Callable, Optional

import h2front
import standin

# Standard input of every run: none of it may ever reach the service.
STDIN_MARK = b"STDIN-MUST-NEVER-BE-SENT\n" * 64

CONTENT_TYPE = "application/json;charset=UTF-8"

# Where the stand-in listens behind the HTTP/2 front (in the private
# network namespace, so any free port).
H2_BACKEND_PORT = 18443


@dataclasses.dataclass
class Case:
    name: str
    argv: list                       # arguments after argument zero
    stdout: object                   # exact (str or bytes); "{argv0}" stands for argument zero
    status: int
    stderr: object = ""              # exact, or a pattern it must match whole
    argv0: Optional[str] = None      # default: the binary's path
    env: dict = dataclasses.field(default_factory=dict)  # None unsets
    # files, requests and side may also be functions that make them, for
    # rows whose data takes long to make.
    files: dict = dataclasses.field(default_factory=dict)  # name -> bytes
    setup: Optional[Callable] = None  # setup(case_dir) before the run
    token: Optional[dict] = None     # stand-in script of the token endpoint
    match: Optional[dict] = None     # stand-in script of the face-match endpoint
    server: str = "trusted"          # trusted, untrusted, expired or none
    requests: list = dataclasses.field(default_factory=list)  # (method, target, body)
    side: dict = dataclasses.field(default_factory=dict)  # name -> bytes, None: absent
    check: Optional[Callable] = None  # check(case_dir) -> list of problems
    user: Optional[int] = None       # run under this unprivileged user and group id
    connections: Optional[list] = None  # the connection of each request: [1, 1] both on the first
    closed: list = dataclasses.field(default_factory=list)  # descriptors closed when it starts
    needs: list = dataclasses.field(default_factory=list)  # programs (or /paths) the row cannot do without
    # The row looks at the program's own descriptors, which under valgrind
    # or an emulator are theirs as much as its.
    descriptors: bool = False
    # Standard error on a terminal this many columns wide: stderr is then
    # what the screen shows at the end, and progress the phases the line must
    # have shown on the way (none: not a byte of it).
    tty: Optional[int] = None
    progress: list = dataclasses.field(default_factory=list)
    variant: Optional[str] = None    # runs the program as built otherwise (run.py --variant)
    stdout_tty: bool = False         # standard output on a terminal (stdout: what it received)
    link: Optional[str] = None       # loopback shaped to this rate, e.g. "8mbit"
    quick: bool = False              # depends on the program running at full speed
    # Most seconds a body may follow its headers (with a stand-in that never
    # gives the go-ahead, a body that waits for it is a second late).
    body_wait_under: Optional[float] = None
    slow: bool = False               # takes minutes: run only when asked for (run.py --slow)
    killed: bool = False             # the program is killed mid-run: not under valgrind
    not_under_valgrind: Optional[str] = None  # why the row cannot run under valgrind
    groups: list = dataclasses.field(default_factory=list)  # the user's supplementary groups
    # The case's folder on other storage: "fat" (a FAT filesystem), or a view
    # like a phone's shared storage, every file root's, group 9997, mode
    # 0660, chmod and chown ignored ("shared") or refused ("shared-deny").
    storage: Optional[str] = None
    wrapper: list = dataclasses.field(default_factory=list)  # a command the program runs under
    # stderr_check(received) -> list of problems, in place of the exact
    # stderr (on a terminal too), for rows whose standard error varies.
    stderr_check: Optional[Callable] = None
    # Served over HTTP/2: nginx in front of the stand-in, whose requests
    # then carry nginx's header lines rather than the program's.
    h2: bool = False
    tls_1_2: bool = False            # the stand-in speaks TLS 1.2 at most (else 1.3)
    root: bool = False               # needs real root (it gives files to other users)
    native: Optional[str] = None     # why the row cannot run under an emulator


@dataclasses.dataclass
class Result:
    stdout: bytes
    stderr: bytes
    status: int


def mount_storage(kind, directory):
    """Mounts storage of KIND (see Case.storage) on DIRECTORY, empty."""
    if kind == "fat":
        image = directory + ".img"
        subprocess.run(["mkfs.vfat", "-C", image, "65536"], check=True, capture_output=True)
        # It talks about the volume; a pipe for that would be held open by
        # the daemon it becomes.
        subprocess.run(["fusefat", "-o", "rw+", image, directory], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return
    source = directory + ".src"
    os.mkdir(source)
    refusal = ["--chmod-deny", "--chown-deny"] if kind == "shared-deny" else \
        ["--chmod-ignore", "--chown-ignore"]
    subprocess.run(["bindfs", "-u", "0", "-g", "9997", "-p", "0660,ug+X", *refusal,
                    "-o", "allow_other", source, directory], check=True)


@contextlib.contextmanager
def shaped_link(rate):
    """Loopback limited to RATE (e.g. "8mbit") while the block runs; tbf,
    since this kernel has no netem. The MTU comes down to fit the burst:
    with loopback's 64 KiB packets and a small burst tbf drops them all."""
    if rate is None:
        yield
        return
    subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
    subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", rate,
                    "burst", "64kb", "latency", "400ms"], check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        subprocess.run(["ip", "link", "set", "lo", "mtu", "65536"], check=True)


def screen(received):
    """The lines a terminal shows after RECEIVED: a carriage return takes the
    cursor back to column 0, later characters overwrite earlier ones."""
    lines, line, column = [], [], 0
    for c in received.decode("utf-8", "replace").replace("\r\n", "\n"):
        if c == "\n":
            lines.append("".join(line).rstrip(" "))
            line, column = [], 0
        elif c == "\r":
            column = 0
        else:
            if column < len(line):
                line[column] = c
            else:
                line.append(c)
            column += 1
    tail = "".join(line).rstrip(" ")
    return "".join(l + "\n" for l in lines) + tail, column


# The progress line is drawn at most this often a second.
MOST_REDRAWS = 5
# Seen on this side, two redraws 0.2 s apart may come closer by the time the
# reader took to see the first; half the interval allows for that, and a
# burst of redraws still shows.
LEAST_REDRAW_GAP = 0.1
DRAWN = re.compile(rb"\rfacematch: (?:connecting|sending|waiting)")


def redraw_times(chunks):
    """When each redraw of the progress line was read, from CHUNKS, the
    terminal's bytes as read with the time of each read."""
    received = b"".join(data for _, data in chunks)
    ends, end = [], 0
    for at, data in chunks:
        end += len(data)
        ends.append((end, at))
    times = []
    for drawn in DRAWN.finditer(received):
        times.append(next(at for end, at in ends if drawn.start() < end))
    return times


def check_terminal(received, case, elapsed, chunks=()):
    """What a terminal CASE.tty columns wide received on standard error in
    ELAPSED seconds (CHUNKS: as read, with the time of each read)."""
    problems = []
    if not case.progress:
        if received.replace(b"\r\n", b"\n") != case.stderr.encode():
            problems.append(f"terminal received {_show(received)!r}, expected {_show(case.stderr)!r}")
        return problems
    pieces = re.split(rb"[\r\n]", received)
    drawn = sum(1 for piece in pieces if piece.startswith(b"facematch: "))
    if drawn > MOST_REDRAWS * elapsed + 2:
        problems.append(f"the progress line was drawn {drawn} times in {elapsed:.1f} s, "
                        f"more than {MOST_REDRAWS} a second")
    times = redraw_times(chunks)
    gaps = [later - earlier for earlier, later in zip(times, times[1:])]
    if gaps and min(gaps) < LEAST_REDRAW_GAP:
        problems.append(f"two redraws of the progress line {min(gaps):.3f} s apart "
                        f"(of {len(times)}): each must be {1 / MOST_REDRAWS} s after the last")
    for phase in case.progress:
        if not any(piece.startswith(b"facematch: " + phase.encode()) for piece in pieces):
            problems.append(f"the progress line never said {phase!r}: {_show(received)!r}")
    for piece in pieces:
        # The line's width only: a message may wrap as any message does.
        if piece.startswith(b"facematch: ") and len(piece) >= case.tty:
            problems.append(f"{len(piece)} columns written on a terminal {case.tty} wide: {piece!r}")
    if b"\x1b" in received:
        problems.append("escape sequences written")
    shown, column = screen(received)
    if shown != case.stderr or column != 0:
        problems.append(f"the screen at the end shows {shown!r} with the cursor at column {column}, "
                        f"expected {case.stderr!r} at column 0")
    return problems


def expected_requests(case):
    """CASE's requests as (method, target, body bytes)."""
    return [(m, t, b if isinstance(b, bytes) else b.encode()) for m, t, b in made(case.requests)]


def made(value):
    """VALUE, or what it makes when it is a function (see Case)."""
    return value() if callable(value) else value


def _show(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8", "backslashreplace")
    return data if len(data) < 1500 else data[:700] + f"...<{len(data)} chars>..." + data[-700:]


class Runner:
    def __init__(self, binary, work, host, port, keys, valgrind, base_env, emulator=None,
                 variants=None):
        self.binary = binary
        self.variants = variants or {}
        self.host = host
        self.emulator = emulator
        self.work = work
        self.port = port
        self.keys = keys
        self.valgrind = valgrind
        self.base_env = base_env
        with open(os.path.join(work, "stdin"), "wb") as f:
            f.write(STDIN_MARK)

    def _command(self, case, case_dir):
        under_valgrind = self.valgrind
        binary = self.variants[case.variant] if case.variant else self.binary
        # valgrind starts the program under its own path.
        argv0 = case.argv0 if case.argv0 is not None and not under_valgrind else binary
        command = [argv0, *case.argv]
        prefix = []
        if self.emulator:
            # The emulator runs the binary and hands it argument zero itself.
            prefix = [self.emulator, "-0", argv0, binary]
            command = list(case.argv)
        if under_valgrind:
            prefix = ["valgrind", "-q", "--leak-check=full", "--errors-for-leak-kinds=definite",
                      "--error-exitcode=99", f"--log-file={case_dir}/valgrind.log"]
        if case.wrapper:
            # It starts what follows it by path: argument zero is the binary's.
            prefix = [*case.wrapper, *prefix]
        if case.user:
            groups = ([f"--groups={','.join(map(str, case.groups))}"] if case.groups
                      else ["--clear-groups"])
            prefix = ["setpriv", f"--reuid={case.user}", f"--regid={case.user}", *groups, *prefix]
        executable = shutil.which(prefix[0]) if prefix else binary
        return prefix + command, executable, argv0, under_valgrind

    def _execute_on_terminal(self, command, executable, case_dir, env, timeout, columns,
                             stream="stderr"):
        """Runs COMMAND with STREAM (standard error or output) on a
        pseudo-terminal COLUMNS wide; what it wrote there is every byte the
        terminal received."""
        started = time.monotonic()
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        received = []

        def read_terminal():
            while True:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the last writer has gone
                    return
                if not data:
                    return
                received.append((time.monotonic(), data))

        on_terminal = stream == "stdout"
        with open(os.path.join(self.work, "stdin"), "rb") as stdin:
            process = subprocess.Popen(command, executable=executable, cwd=case_dir, env=env,
                                       stdin=stdin,
                                       stdout=slave if on_terminal else subprocess.PIPE,
                                       stderr=subprocess.PIPE if on_terminal else slave)
        os.close(slave)
        reader = threading.Thread(target=read_terminal, daemon=True)
        reader.start()
        try:
            piped = process.communicate(timeout=timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            process.kill()
            piped = process.communicate()
            status = "hung"
        reader.join(10)
        os.close(master)
        terminal = b"".join(data for _, data in received)
        if on_terminal:
            result = Result(terminal.replace(b"\r\n", b"\n"), piped[1], status)
        else:
            result = Result(piped[0], terminal, status)
        result.elapsed = time.monotonic() - started
        result.chunks = received
        return result

    def _execute(self, command, executable, case_dir, env, timeout, closed=()):
        def close_descriptors():
            for fd in closed:
                os.close(fd)
        with open(os.path.join(self.work, "stdin"), "rb") as stdin:
            try:
                done = subprocess.run(command, executable=executable, cwd=case_dir, env=env,
                                      stdin=stdin, capture_output=True,
                                      preexec_fn=close_descriptors if closed else None,
                                      timeout=timeout)
            except subprocess.TimeoutExpired as hung:
                return Result(hung.stdout or b"", (hung.stderr or b"") + b"\n[timed out]", "hung")
        return Result(done.stdout, done.stderr, done.returncode)

    def execute(self, case, extra_env=None):
        """Runs CASE once; returns its result, the requests served, its
        directory, argument zero and whether valgrind watched the run."""
        case_dir = tempfile.mkdtemp(dir=self.work, prefix="case-")
        os.chmod(case_dir, 0o777)
        if case.storage:
            mount_storage(case.storage, case_dir)
        for name, content in made(case.files).items():
            path = os.path.join(case_dir, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
            if not case.storage:
                os.chmod(path, 0o644)
        if case.setup:
            case.setup(case_dir)

        env = dict(self.base_env)
        for key, value in {**case.env, **(extra_env or {})}.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value.replace("{dir}", case_dir)
        command, executable, argv0, under_valgrind = self._command(case, case_dir)

        timeout = 900 if under_valgrind else 180 if case.slow else 120

        def execute():
            if case.tty:
                return self._execute_on_terminal(command, executable, case_dir, env, timeout, case.tty)
            if case.stdout_tty:
                return self._execute_on_terminal(command, executable, case_dir, env, timeout, 80,
                                                 "stdout")
            return self._execute(command, executable, case_dir, env, timeout, case.closed)

        with shaped_link(case.link):
            if case.server == "none":
                result = execute()
                requests = tls_errors = []
            else:
                script = {"token": case.token, "match": case.match}
                cert, key = self.keys[case.server]
                # Over HTTP/2 the stand-in listens behind the front.
                port = H2_BACKEND_PORT if case.h2 else self.port
                with standin.StandIn(("127.0.0.1", port), cert, key, script,
                                     tls_1_2=case.tls_1_2) as server, \
                        (h2front.Front(self.work, self.port, port, cert, key) if case.h2
                         else contextlib.nullcontext()):
                    result = execute()
                    requests = server.requests
                    tls_errors = server.tls_errors
        result.tls_errors = tls_errors
        return result, requests, case_dir, argv0, under_valgrind

    @staticmethod
    def missing(case):
        """The programs CASE needs that are not installed."""
        return [p for p in case.needs
                if not (os.path.exists(p) if p.startswith("/") else shutil.which(p))]

    def run(self, case):
        """Runs CASE and lists every way in which it went otherwise than expected."""
        result, requests, case_dir, argv0, under_valgrind = self.execute(case)
        try:
            return self._problems(case, result, requests, case_dir, argv0, under_valgrind)
        finally:
            if case.storage:
                subprocess.run(["umount", case_dir], check=True)

    def _problems(self, case, result, requests, case_dir, argv0, under_valgrind):
        problems = []
        expected_stdout = (case.stdout if isinstance(case.stdout, bytes)
                           else case.stdout.replace("{argv0}", argv0).encode())
        if result.stdout != expected_stdout:
            problems.append(f"stdout:\n  got      {_show(result.stdout)!r}\n  expected {_show(expected_stdout)!r}")
        if case.stderr_check:
            problems += case.stderr_check(result.stderr)
        elif case.tty:
            problems += check_terminal(result.stderr, case, result.elapsed, result.chunks)
        elif isinstance(case.stderr, re.Pattern):
            if not case.stderr.fullmatch(result.stderr.decode("utf-8", "backslashreplace")):
                problems.append(f"stderr:\n  got      {_show(result.stderr)!r}\n"
                                f"  expected {case.stderr.pattern!r}")
        elif result.stderr != case.stderr.encode():
            problems.append(f"stderr:\n  got      {_show(result.stderr)!r}\n  expected {_show(case.stderr)!r}")
        if result.status != case.status:
            problems.append(f"exit status {result.status}, expected {case.status}")
        if under_valgrind:
            log_path = os.path.join(case_dir, "valgrind.log")
            log = open(log_path).read() if os.path.exists(log_path) else ""
            if log.strip():
                problems.append("valgrind:\n" + log)
        problems += [f"the service received bytes that are no TLS: {e}" for e in result.tls_errors]
        problems += self._check_requests(case, requests)
        problems += self._check_side_files(case, case_dir)
        if case.check:
            problems += case.check(case_dir)
        return problems

    def _check_requests(self, case, requests):
        problems = []
        if case.connections is not None:
            numbers = {}
            got = [numbers.setdefault(r.connection, len(numbers) + 1) for r in requests]
            if got != case.connections:
                problems.append(f"requests came on connections {got}, expected {case.connections}")
        got = [(r.method, r.target, r.body) for r in requests]
        want = expected_requests(case)
        if got != want:
            problems.append("requests:\n  got      " +
                            "\n           ".join(f"{m} {_show(t)} body={_show(b)!r}" for m, t, b in got) +
                            "\n  expected " +
                            "\n           ".join(f"{m} {_show(t)} body={_show(b)!r}" for m, t, b in want))
        for r in requests:
            wanted = self._header_lines(r)
            if r.header_lines != wanted and not case.h2:
                problems.append(f"{r.method} header lines {r.header_lines}, expected {wanted}")
            if STDIN_MARK[:24] in r.body or any(STDIN_MARK[:24].decode() in l for l in r.header_lines):
                problems.append(f"{r.method} {r.path} carries standard input")
            content_types = r.header("Content-Type")
            if case.h2:  # as nginx writes it
                content_types = [value.strip() for value in content_types]
            if r.method == "POST" and content_types != [CONTENT_TYPE]:
                problems.append(f"POST Content-Type headers {content_types}, expected [{CONTENT_TYPE!r}]")
            if r.method == "GET" and (content_types or r.header("Content-Length")):
                problems.append(f"GET carries body headers: {r.header_lines}")
            if (case.body_wait_under is not None and r.body_wait is not None
                    and r.body_wait >= case.body_wait_under):
                problems.append(f"{r.method}: the body followed its headers after {r.body_wait:.2f} s, "
                                f"expected under {case.body_wait_under} s")
            if r.method == "POST" and not r.dropped and r.header("Content-Length") != [f" {len(r.body)}"]:
                problems.append(f"POST Content-Length {r.header('Content-Length')} for {len(r.body)} bytes")
        return problems

    def _header_lines(self, request):
        """The header lines libcurl sends, in its order, for REQUEST: for a
        body over 1 MiB it asks the server's go-ahead first."""
        lines = [f"Host: {self.host}", "Accept: */*"]
        if request.method == "POST" and not request.dropped:
            lines += [f"Content-Type:{CONTENT_TYPE}", f"Content-Length: {len(request.body)}"]
            if len(request.body) > 1 << 20:
                lines.append("Expect: 100-continue")
        elif request.method == "POST":
            lines = request.header_lines  # cut short: its length is not the body's
        return lines

    def _check_side_files(self, case, case_dir):
        problems = []
        for name, content in made(case.side).items():
            path = os.path.join(case_dir, name)
            if content is None:
                if os.path.lexists(path):
                    problems.append(f"side file {name!r} exists")
            elif os.path.islink(path) or not os.path.isfile(path):
                problems.append(f"side file {name!r} is missing or not a plain file")
            else:
                with open(path, "rb") as f:
                    actual = f.read()
                if actual != content:
                    problems.append(f"side file {name!r}: {_show(actual)!r}, expected {_show(content)!r}")
        return problems

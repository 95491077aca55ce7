"""The links the benchmark runs over, from inside the private namespace
bench.py runs in ("near"):

- loopback: the server on 127.0.0.1 in the same namespace;
- a delayed link: a second, private network namespace ("far"), a tap
  device in each, a vde_switch per side and a wirefilter between them
  delaying both directions by half the round trip, each tap sending at
  most RATE_MBIT (tbf). Addresses are 10.200.0.1 (near) and 10.200.0.2
  (far), a /30 that exists only between these two namespaces.

Link(work, rtt_ms) sets one up and tears it down on leaving; link.far()
runs a block in the far namespace (sockets made there stay there), and
link.rtt is the round trip ping measured before any timing.

Also the raw TCP sink for the limit L3: Sink in the far namespace takes one
HTTP request (headers, then Content-Length bytes) per connection and
answers in one write; upload_time() sends it a request on a fresh
connection and times it.
"""

import contextlib
import ctypes
import os
import re
import socket
import subprocess
import threading
import time

NEAR, FAR = "10.200.0.1", "10.200.0.2"
MAC = {NEAR: "02:00:0a:c8:00:01", FAR: "02:00:0a:c8:00:02"}
CLONE_NEWNET = 0x40000000
# Unshaped, the vde programs drop about a sixth of a large upload's segments
# (bursts outrun them), which no real path does; at this rate they lose none.
RATE_MBIT = 200

_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def _until(what, done, tries=100):
    """Polls DONE (bounded: TRIES × 50 ms) until it holds."""
    for _ in range(tries):
        if done():
            return
        time.sleep(0.05)
    raise RuntimeError(f"link: {what} did not come up")


def tcp_segments():
    """TCP segments sent and retransmitted so far in this namespace."""
    with open("/proc/net/snmp") as f:
        names, values = [line.split() for line in f if line.startswith("Tcp:")]
    tcp = dict(zip(names, values))
    return int(tcp["OutSegs"]), int(tcp["RetransSegs"])


def ping(address, count=10):
    """Median round trip to ADDRESS in seconds (iputils ping)."""
    out = subprocess.run(["ping", "-n", "-c", str(count), "-i", "0.2", address],
                         capture_output=True, text=True, check=True).stdout
    rtts = sorted(float(ms) for ms in re.findall(r"time=([\d.]+) ms", out))
    if len(rtts) < count:
        raise RuntimeError(f"link: ping {address} lost replies:\n{out}")
    return rtts[len(rtts) // 2] / 1000


class Link:
    """Loopback when RTT_MS is None, else the delayed link."""

    def __init__(self, work, rtt_ms):
        self.work = work
        self.rtt_ms = rtt_ms
        self.name = "loopback" if rtt_ms is None else f"RTT {rtt_ms} ms, {RATE_MBIT} Mbit/s"
        self.address = "127.0.0.1" if rtt_ms is None else FAR
        self.processes = []
        self.far_ns = None
        self.rtt = None

    def __enter__(self):
        try:
            if self.rtt_ms is not None:
                self._connect()
            self.rtt = ping(self.address)
            if self.rtt_ms is not None and abs(self.rtt * 1000 - self.rtt_ms) > 0.1 * self.rtt_ms + 2:
                raise RuntimeError(f"link: ping says {self.rtt * 1000:.1f} ms, not {self.rtt_ms} ms")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for process in self.processes:
            process.stdin.close()  # the vde programs end on end of input
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.far_ns is not None:
            os.close(self.far_ns)
        self.processes = []
        self.far_ns = None

    def _start(self, name, command):
        # Standard input a pipe only this process holds: vde_switch and
        # wirefilter stop at its end, so they go with us however we end,
        # Ctrl-C and kill -9 included (and with them the far namespace
        # and both taps).
        with open(os.path.join(self.work, name + ".log"), "w") as log:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=log,
                                       stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def _connect(self):
        sockets = {}
        for side in (NEAR, FAR):
            sockets[side] = os.path.join(self.work, f"switch-{side}")
            tap = "tap-near" if side == NEAR else "tap-far"
            prefix = [] if side == NEAR else ["unshare", "--net"]
            process = self._start(tap, prefix + ["vde_switch", "--tap", tap, "-s", sockets[side]])
            # In the far namespace only once unshare has run vde_switch there.
            enter = [] if side == NEAR else ["nsenter", f"--net=/proc/{process.pid}/ns/net"]
            _until(f"{tap}", lambda: os.path.exists(os.path.join(sockets[side], "ctl")) and
                   subprocess.run(enter + ["ip", "link", "show", tap], capture_output=True).returncode == 0)
            other = FAR if side == NEAR else NEAR
            for command in (["ip", "link", "set", tap, "address", MAC[side]],
                            ["ip", "address", "add", f"{side}/30", "dev", tap],
                            ["ip", "link", "set", tap, "up"],
                            # The burst above the MTU, or tbf drops every packet.
                            ["tc", "qdisc", "replace", "dev", tap, "root", "tbf",
                             "rate", f"{RATE_MBIT}mbit", "burst", "32kb", "latency", "50ms"],
                            ["ip", "link", "set", "lo", "up"],
                            # Each connection starts as a first one does, not
                            # from what the last one learnt of the path.
                            ["sysctl", "-q", "-w", "net.ipv4.tcp_no_metrics_save=1"],
                            # No ARP exchange to stall the first packet.
                            ["ip", "neigh", "replace", other, "lladdr", MAC[other], "dev", tap,
                             "nud", "permanent"]):
                subprocess.run(enter + command, check=True)
            if side == FAR:
                self.far_ns = os.open(f"/proc/{process.pid}/ns/net", os.O_RDONLY)
        self._start("wirefilter", ["wirefilter", "-v", f"{sockets[NEAR]}:{sockets[FAR]}",
                                   "-d", f"{self.rtt_ms / 2:g}"])
        _until("the delayed link", lambda: subprocess.run(
            ["ping", "-n", "-c", "1", "-W", "1", FAR], capture_output=True).returncode == 0, tries=20)

    @contextlib.contextmanager
    def far(self):
        """Runs the block with this thread in the far namespace (for loopback:
        where it is)."""
        if self.far_ns is None:
            yield
            return
        near = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            _setns(self.far_ns)
            yield
        finally:
            _setns(near)
            os.close(near)


class Sink:
    """On ADDRESS (made in the namespace the caller is in): per connection,
    reads one request with a Content-Length body, then answers REPLY in one
    write. self.received: the byte counts of the requests it took."""

    def __init__(self, address, reply):
        self.reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(reply)) + reply
        self.received = []
        self.listener = socket.create_server(address)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        self.thread.join(5)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.received.append(read_message(conn))
                conn.sendall(self.reply)


def read_message(conn):
    """Reads one HTTP message (headers, then Content-Length bytes) from CONN;
    returns how many bytes it took."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1 << 16)
        if not chunk:
            return len(data)
        data += chunk
    head = data.split(b"\r\n\r\n", 1)[0]
    length = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
    total = len(head) + 4 + (int(length.group(1)) if length else 0)
    got = len(data)
    while got < total:
        chunk = conn.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    return got


def upload_time(address, request):
    """Seconds from an established fresh connection to ADDRESS to the whole
    reply of the sink to REQUEST: the request's upload, plus one round trip."""
    with socket.create_connection(address) as conn:
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.perf_counter()
        conn.sendall(request)
        read_message(conn)
        return time.perf_counter() - start

"""A local HTTPS stand-in of the face-recognition service.

It serves the token endpoint and the face-match endpoint from a per-case
script and records every request exactly as it arrived: method, target,
raw header lines, body, and the connection it came on. Connections are
kept open for the next request unless the script says otherwise.

An endpoint's script is a dict: "status", "content_type", "body" (or
"blocks" sent with "pause" seconds between them, the connection then closing
to end the reply), "close" ("after_headers" or "mid_body": the reply cut
short), "keep_alive" (False: the connection closes after the reply),
"drop_reused" (N: a request arriving on a connection that already served
one is read up to N bytes of its body and the connection dropped, as a
server closing an idle connection just as the request comes),
"drop_reused_whole" (True: such a request is read whole, and the connection
closed cleanly without a byte of an answer, as a server that gave up on it
while it came; the request still gets its "100 Continue" when it asks),
"drop_fresh" (N: as "drop_reused", for the first request of a connection),
and "hook"
(called with the request before the answer; when it returns True, no
answer comes at all: the handler waits until the stand-in stops), "delay"
(seconds to think before the answer), and "no_continue" (True: a request
that asks for the go-ahead with "Expect: 100-continue" never gets it, as
from a server that ignores the header), "headers" (more header lines of
the answer, a dict), and "before_body" (True: the answer goes out as soon as
the headers are read, the body is then read to its end and dropped, and the
connection closed, as a server refusing a request it need not read),
"drop_each_reused" (N: as "drop_reused", for every request arriving on a
connection that already served one, not only the first), and "raw" (bytes:
the request is read whole, then these bytes are the whole answer and the
connection closes, as a server that broke off in the middle of its status
line or headers).
An endpoint's script may also be a list of such dicts: the first request to
the endpoint gets the first, the next the next, the last all the rest.
"""

import hashlib
import http.server
import socket
import socketserver
import ssl
import threading
import time

TOKEN_PATH = "/oauth/2.0/token"
MATCH_PATH = "/rest/2.0/face/v3/match"


class Request:
    def __init__(self, method, target, header_lines, body, connection=0, dropped=False, port=0):
        self.method = method
        self.target = target            # path and query, as sent
        self.header_lines = header_lines  # raw "Name: value" lines, in order
        self.body = body                # bytes
        self.connection = connection    # 1 for the first connection accepted, 2 ...
        self.dropped = dropped          # read in part, then the connection dropped
        self.port = port                # the client's port
        self.body_wait = None           # seconds from the headers to the body's first byte

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    def header(self, name):
        """Values of the header NAME (case-insensitive), as sent after the colon."""
        found = []
        for line in self.header_lines:
            key, _, value = line.partition(":")
            if key.lower() == name.lower():
                found.append(value)
        return found


def _as_bytes(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


class _RecordingReader:
    """Wraps the request stream so the header lines are kept raw."""

    def __init__(self, stream):
        self.stream = stream
        self.lines = []

    def readline(self, *args):
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def read(self, *args):
        return self.stream.read(*args)

    def __getattr__(self, name):
        return getattr(self.stream, name)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # answers "Expect: 100-continue"

    def setup(self):
        super().setup()
        self.rfile = _RecordingReader(self.rfile)
        self.connection_number = self.server.next_connection()
        self.served = 0

    def log_message(self, format, *args):
        pass

    def _script(self, count=False):
        """The script of this request's endpoint; COUNT: this request is
        served by it (the next one of a list of scripts comes next)."""
        path = self.path.split("?", 1)[0]
        answer = {TOKEN_PATH: self.server.script.get("token"),
                  MATCH_PATH: self.server.script.get("match")}.get(path)
        if isinstance(answer, list):
            served = self.server.served_at(path, count)
            answer = answer[min(served, len(answer) - 1)]
        return answer if answer is not None else {"status": 404, "body": '{"error":"no such endpoint"}'}

    def handle_expect_100(self):
        if self._script().get("no_continue"):
            return True
        return super().handle_expect_100()

    def handle(self):
        try:
            super().handle()
        except ssl.SSLError as error:
            # Bytes that are no TLS record: something wrote into the
            # client's socket that was never meant for the network.
            self.server.note_tls_error(f"connection {self.connection_number}: {error}")

    def _serve(self):
        # Only this request's lines: the recorder holds the earlier ones of
        # the connection too.
        lines = [l.decode("latin-1").rstrip("\r\n") for l in self.rfile.lines[1:]]
        lines = [l for l in lines if l]
        self.rfile.lines = []
        self.served += 1

        answer = self._script(count=True)
        headers_read = time.monotonic()

        drop = answer.get("drop_reused") if self.served > 1 else answer.get("drop_fresh")
        if answer.get("drop_each_reused") is not None and self.served > 1:
            body = self.rfile.read(answer["drop_each_reused"])
            self.server.record(Request(self.command, self.path, lines, body,
                                       self.connection_number, dropped=True))
            self.close_connection = True
            return
        if drop is not None and not self.server.dropped:
            self.server.dropped = True
            body = self.rfile.read(drop)
            self.server.record(Request(self.command, self.path, lines, body,
                                       self.connection_number, dropped=True))
            self.close_connection = True
            return
        if answer.get("before_body"):
            # The body is read only to be dropped: recorded as none.
            self.server.record(Request(self.command, self.path, lines, b"", self.connection_number,
                                       dropped=True, port=self.client_address[1]))
            self._answer(answer)
            self.wfile.flush()
            self.close_connection = True
            left = int(self.headers.get("Content-Length") or 0)
            try:
                while left > 0:
                    piece = self.rfile.read(min(1 << 16, left))
                    if not piece:
                        break
                    left -= len(piece)
            except (OSError, ssl.SSLError):
                pass  # the client stopped sending and closed, as it may
            return
        if answer.get("drop_reused_whole") and self.served > 1 and not self.server.dropped:
            self.server.dropped = True
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.server.record(Request(self.command, self.path, lines, body,
                                       self.connection_number, port=self.client_address[1]))
            # TLS's own end first: the client reads a clean end of the
            # connection, not a reset or a truncated record.
            self.wfile.flush()
            self.connection.unwrap()
            self.close_connection = True
            return
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunks()
        else:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(1) if length else b""
            body_wait = time.monotonic() - headers_read
            body += self.rfile.read(length - 1) if length > 1 else b""
        request = Request(self.command, self.path, lines, body, self.connection_number,
                          port=self.client_address[1])
        if "raw" in answer:
            self.server.record(request)
            self.wfile.write(answer["raw"])
            self.wfile.flush()
            self.close_connection = True
            return
        if "chunked" not in (self.headers.get("Transfer-Encoding") or "").lower() and body:
            request.body_wait = body_wait
        self.server.record(request)
        if answer.get("hook") and answer["hook"](request):
            self.server.stopping.wait()
            self.close_connection = True
            return
        time.sleep(answer.get("delay", 0))
        self._answer(answer)

    def _read_chunks(self):
        body = b""
        while True:
            size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline().strip():
                    pass  # trailers
                return body
            body += self.rfile.read(size)
            self.rfile.readline()

    do_GET = _serve
    do_POST = _serve

    def _answer(self, answer):
        status = answer.get("status", 200)
        blocks = [_as_bytes(b) for b in answer.get("blocks", [answer.get("body", "")])]
        body = b"".join(blocks)
        close = answer.get("close")  # None, "after_headers" or "mid_body"
        pause = answer.get("pause", 0.0)

        # Without a length the reply ends when the connection closes.
        keep_alive = answer.get("keep_alive", True) and "blocks" not in answer and close is None
        self.send_response_only(status)
        self.send_header("Content-Type", answer.get("content_type", "application/json"))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if "blocks" not in answer:
            self.send_header("Content-Length", str(len(body)))
        if not keep_alive:
            self.send_header("Connection", "close")
        self.close_connection = not keep_alive
        self.end_headers()
        if close == "after_headers":
            self.wfile.flush()
            return
        if close == "mid_body":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            return
        for block in blocks:
            self.wfile.write(block)
            self.wfile.flush()
            if pause:
                time.sleep(pause)


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, script, keep_bodies):
        super().__init__(address, _Handler)
        self.context = context
        self.script = script
        self.keep_bodies = keep_bodies
        self.requests = []
        self.connections = 0
        self.dropped = False
        self.tls_errors = []
        self.served = {}
        self.stopping = threading.Event()
        self._lock = threading.Lock()

    def served_at(self, path, count):
        """How many requests to PATH were served before; COUNT: one more now."""
        with self._lock:
            served = self.served.get(path, 0)
            if count:
                self.served[path] = served + 1
            return served

    def note_tls_error(self, error):
        with self._lock:
            self.tls_errors.append(error)

    def next_connection(self):
        with self._lock:
            self.connections += 1
            return self.connections

    def get_request(self):
        sock, addr = super().get_request()
        sock.settimeout(30)
        # Headers and body go out in separate writes: no Nagle stall.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            return self.context.wrap_socket(sock, server_side=True), addr
        except (ssl.SSLError, OSError):
            # A client that rejects our certificate: nothing to serve, but
            # the refusal itself is what the case is about.
            sock.close()
            raise

    def handle_error(self, request, client_address):
        pass

    def record(self, request):
        if not self.keep_bodies:
            request.body = f"{len(request.body)} bytes, sha256 {hashlib.sha256(request.body).hexdigest()}"
        with self._lock:
            self.requests.append(request)


class StandIn:
    """Serves SCRIPT on ADDRESS with the certificate CERT and key KEY until
    stopped. Without KEEP_BODIES each request's body is kept only as its
    length and digest (for long runs of large requests). TLS_1_2 holds it
    to TLS 1.2, whose records show their type outside."""

    def __init__(self, address, cert, key, script, keep_bodies=True, tls_1_2=False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        if tls_1_2:
            context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.server = _Server(address, context, script, keep_bodies)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.stopping.set()
        self.server.shutdown()
        self.server.server_close()

    @property
    def requests(self):
        with self.server._lock:
            return list(self.server.requests)

    @property
    def tls_errors(self):
        with self.server._lock:
            return list(self.server.tls_errors)

    def clear(self):
        with self.server._lock:
            self.server.requests.clear()

"""An HTTP/2 front for the stand-in, which speaks HTTP/1.1 only: nginx
offering h2 (ALPN) on the program's port and passing each request, body
buffered whole, to the stand-in over TLS on another port. What the program
exchanges is then HTTP/2; what the stand-in records is nginx's request."""

import os
import socket
import subprocess
import time


def config(work, listen, backend, cert, key):
    temp = "\n".join(f"    {kind}_temp_path {work}/h2-{kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""\
user root;
worker_processes 1;
pid {work}/h2-nginx.pid;
error_log {work}/h2-error.log notice;
events {{ worker_connections 64; }}
http {{
    access_log off;
{temp}
    client_max_body_size 64m;
    client_body_buffer_size 1m;
    server {{
        listen 127.0.0.1:{listen} ssl http2;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {{
            proxy_pass https://127.0.0.1:{backend};
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header Connection "";
        }}
    }}
}}
"""


class Front:
    """nginx on LISTEN before the stand-in on BACKEND, while the block runs."""

    def __init__(self, work, listen, backend, cert, key):
        self.work, self.listen = work, listen
        conf = os.path.join(work, "h2-nginx.conf")
        with open(conf, "w") as f:
            f.write(config(work, listen, backend, cert, key))
        from balancer import nginx_binary  # at use: balancer's and live's imports lead back to the table
        self.command = [nginx_binary(), "-p", work, "-c", conf, "-g", "daemon off;"]

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.listen), 1).close()
                return self
            except OSError:
                time.sleep(0.05)
        self.__exit__()
        raise RuntimeError(f"nginx did not start: {self.process.stderr.read()}")

    def __exit__(self, *exc):
        from live import end_process  # at use, as above
        end_process(self.process)

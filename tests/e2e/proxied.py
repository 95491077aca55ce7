#!/usr/bin/env python3
"""The local face service behind a TCP proxy that sends the PROXY protocol
header: nginx's stream module (version 1) and HAProxy (send-proxy-v2),
each with its lines from doc/service.md, in the private namespace of
live.py. The compiled-in host resolves to the proxy on 127.0.0.7; the
proxy reaches the instance from 127.0.0.1, its trusted proxy.

For each proxy: the real facematch gets both sample pairs' verdicts right
through it; a run with a wrong secret is logged by the instance under
127.0.0.7, the client the proxy heard, never under the proxy's address;
and the instance's metrics count every connection's header as naming a
client, none refused.

usage: proxied.py --binary FACEMATCH --host HOST --service DIR

Exit status 0 passed, 1 failed, 77 skipped (neither proxy installed).
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import balancer  # noqa: E402
import live  # noqa: E402
import sandbox  # noqa: E402

SKIP = 77
CLIENT = "127.0.0.7"
STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so"

DOC = balancer.DOC
SECTION = "### Behind a TCP proxy (the PROXY protocol)"


def doc_block(language):
    with open(DOC, encoding="utf-8") as f:
        text = f.read()
    at = text.index(SECTION)
    section = text[at:text.index("\n### ", at + len(SECTION))]
    found = re.search(r"```" + language + r"\n(.*?)```", section, re.S)
    if not found:
        sys.exit(f"proxied: {DOC}: no {language} block under {SECTION!r}")
    return found[1]


def retarget(block, server_line, listen_line, listen, port):
    """BLOCK with its listening line for LISTEN and a single upstream server
    on 127.0.0.1:PORT in place of its three."""
    servers = re.findall(server_line, block, re.M)
    if len(servers) != 3:
        sys.exit(f"proxied: {DOC}: expected three upstream servers in {block!r}")
    block = re.sub(server_line, "", block, count=2, flags=re.M)
    block = re.sub(r"127\.0\.0\.1:\d+", f"127.0.0.1:{port}", block)
    changed, count = re.subn(listen_line, lambda m: m[1] + listen + m[2], block, flags=re.M)
    if count != 1:
        sys.exit(f"proxied: {DOC}: no listening line ({listen_line}) in {block!r}")
    return re.sub(r"\n\s*\n", "\n", changed)


def nginx_proxy(work, listen, port):
    block = retarget(doc_block("nginx"), r"^\s*server 127\.0\.0\.1:\d+;\n", r"^(\s*listen )443(;)", listen, port)
    conf = os.path.join(work, "stream.conf")
    with open(conf, "w") as f:
        f.write(f"load_module {STREAM_MODULE};\nuser root;\npid {work}/stream.pid;\n"
                f"error_log {work}/stream-error.log notice;\nevents {{ }}\n{block}")
    return [balancer.nginx_binary(), "-p", work, "-c", conf, "-g", "daemon off;"]


def haproxy_proxy(work, listen, port):
    block = retarget(doc_block("haproxy"), r"^\s*server face\d 127\.0\.0\.1:\d+ .*\n", r"^(\s*bind ):443()$", listen, port)
    conf = os.path.join(work, "haproxy.cfg")
    with open(conf, "w") as f:
        f.write(block)
    return [shutil.which("haproxy") or "/usr/sbin/haproxy", "-db", "-f", conf]


def nginx_missing():
    if not balancer.nginx_binary():
        return "nginx is not installed (Debian: apt-get install nginx-light)"
    if not os.path.exists(STREAM_MODULE):
        return f"{STREAM_MODULE} is not installed (Debian: apt-get install libnginx-mod-stream)"
    return None


def haproxy_missing():
    if not (shutil.which("haproxy") or os.path.exists("/usr/sbin/haproxy")):
        return "haproxy is not installed (Debian: apt-get install haproxy)"
    return None


PROXIES = [  # (name, why it cannot run here or None, its command line)
    ("nginx stream, proxy_protocol on (version 1)", nginx_missing, nginx_proxy),
    ("HAProxy, send-proxy-v2", haproxy_missing, haproxy_proxy),
]


def start_proxy(command, listen):
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    address, port = listen.rsplit(":", 1)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection((address, int(port)), 1).close()
            return process
        except OSError:
            time.sleep(0.05)
    live.end_process(process)
    sys.exit(f"proxied: {command[0]} did not start: {process.stderr.read()}")


def through(args, binary, photos, name, command_of, port, instance_port):
    """The problems found with the proxy of COMMAND_OF before an instance."""
    listen = f"{CLIENT}:{port}"
    service = live.Service(args.service, args.work, instance_port, "proxied", None,
                           {"FACE_SERVICE_TRUSTED_PROXIES": "127.0.0.1", "FACE_SERVICE_PROXY_PROTOCOL": "on",
                            "FACE_SERVICE_ADMIN_PORT": "0"})
    proxy = None
    problems = []
    try:
        proxy = start_proxy(command_of(args.work, listen, instance_port), listen)
        for pair, similar in (("same", True), ("different", False)):
            done, seconds = live.compare(binary, service, *photos[pair])
            found = live.problems_of(done, photos[pair], similar)
            print(f"proxied: {name}: the {pair} pair in {seconds:.2f} s: {'right' if not found else found}")
            problems += [f"{name}: the {pair} pair: {p}" for p in found]
        wrong = types.SimpleNamespace(client_id=service.client_id, client_secret="wrong-" + service.client_secret)
        live.compare(binary, wrong, *photos["same"])
        metrics = balancer.scrape(service)
    finally:
        if proxy:
            live.end_process(proxy)
        service.stop()
    log = "\n".join(service.log)
    counts = {result: balancer.series(metrics or "", f'face_service_proxy_headers_total{{result="{result}"}}')
              for result in ("client", "own", "missing", "malformed", "too_long", "too_slow", "truncated", "untrusted")}
    logged = re.findall(r"token requests from (\S+): (\d+) with a wrong", log)
    print(f"proxied: {name}: the instance's headers: {', '.join(f'{k} {int(v or 0)}' for k, v in counts.items())}; "
          f"wrong secrets logged from: {', '.join(f'{a} ({n})' for a, n in logged) or 'nowhere'}")
    if logged != [(CLIENT, "1")]:
        problems.append(f"{name}: the wrong secret not logged under {CLIENT} alone: {logged}")
    # Each run's connections (a token request and a comparison, maybe on
    # one connection): at least one a run, each naming its client.
    if not counts["client"] or counts["client"] < 3 or any(counts[r] for r in counts if r not in ("client", "own")):
        problems.append(f"{name}: the instance's PROXY headers: {counts}")
    if problems:
        print(f"proxied: {name}: the instance's log:\n  " + "\n  ".join(service.log[-30:]))
    return problems


def inside(args):
    port = sandbox.set_up_inside(args.host, args.work, args.ca_bundle)
    # The host at the proxy's address: the program's connections come from
    # 127.0.0.7, the proxy's to the instance from 127.0.0.1.
    hosts = os.path.join(args.work, "hosts-proxied")
    with open(hosts, "w") as f:
        f.write(f"127.0.0.1 localhost\n{CLIENT} {args.host.split(':')[0]}\n")
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    # An address of its own on loopback, so that a connection to it comes
    # from it (not from 127.0.0.1, loopback's first).
    subprocess.run(["ip", "address", "add", f"{CLIENT}/32", "dev", "lo"], check=True)
    binary = os.path.abspath(args.binary)
    photos = live.sample_photos(args.service, args.work)
    problems, ran = [], 0
    for name, missing, command_of in PROXIES:
        why = missing()
        if why:
            print(f"proxied: {name}: SKIPPED: {why}")
            continue
        ran += 1
        problems += through(args, binary, photos, name, command_of, port, 8441)
    if not ran:
        return SKIP
    if problems:
        print("proxied: FAILED:\n  " + "\n  ".join(problems))
        return 1
    print(f"proxied: passed ({ran} proxies)")
    return 0


def main():
    args = sandbox.arguments().parse_args()
    if not sandbox.inside():
        whys = [missing() for _, missing, _ in PROXIES]
        if all(whys):
            print("proxied: SKIPPED: " + "; ".join(whys))
            return SKIP
        live.before_sandbox(args, "proxied")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())

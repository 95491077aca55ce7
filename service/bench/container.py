#!/usr/bin/env python3
"""The service's memory plan in a container, measured: the image
(scripts/container-image) run with podman at memory limits from the least
the service accepts to 4 GiB, each given the costliest loads, in a private
network namespace (tests/container/check.py's setup).

usage: container.py [--limits 940m,946m,1g,1536m,2g,4g] [--rounds R]

For each limit, a fresh container per load: the plan the service chose
(its first lines), then, with every comparison slot and waiting slot
taken and as many again queued, R rounds of
  12 MP     a 12 MP pair (4240 × 2830 JPEG, the face library's photos)
  largest   16 MP noise (4000 × 4000 JPEG) against a 16 MP group photo
            (4898 × 3266), a body just under 20 MiB (FACE_SERVICE_MAX_BODY)
the replies (every one must be answered: a score for the 12 MP pair, "no
face found" in the noise), the peak of the container's
whole process tree (VmRSS summed over it, every 50 ms) and of its cgroup
(memory.max_usage_in_bytes or memory.peak: the tree, the files it cached
and the kernel's), and OOM kills. A limit below the least is refused at
start: that line is shown. Every address is in the namespace; the run ends
by itself.
"""

import argparse
import base64
import concurrent.futures
import http.client
import json
import os
import re
import secrets
import ssl
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE = os.path.dirname(HERE)
ROOT = os.path.dirname(SERVICE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "container"))
sys.path.insert(0, HERE)

import batch  # noqa: E402
import check  # noqa: E402
import sandbox  # noqa: E402

HOST = "facematch-service.test"
BODY_LIMIT = 20 << 20

# The photos, made with sharp in the service's folder.
PHOTOS = r"""
const fs = require('node:fs');
const crypto = require('node:crypto');
const path = require('node:path');
const sharp = require('sharp');
const samples = require('./src/model/samples');
const [dir] = process.argv.slice(1);
const demo = (name) => fs.readFileSync(samples.photo_path(name));
(async () => {
  const twelve = (bytes) => sharp(bytes).resize({ width: 4240, height: 2830, fit: 'fill' }).jpeg({ quality: 90 }).toBuffer();
  fs.writeFileSync(path.join(dir, '12mp-1.jpg'), await twelve(demo('sample1.jpg')));
  fs.writeFileSync(path.join(dir, '12mp-2.jpg'), await twelve(demo('sample3.jpg')));
  fs.writeFileSync(path.join(dir, 'group.jpg'), await sharp(demo('sample1.jpg')).resize({ width: 4898, height: 3266, fit: 'fill' }).jpeg({ quality: 92 }).toBuffer());
  // Noise as large as the body allows: the quality that stays under it.
  const group = fs.statSync(path.join(dir, 'group.jpg')).size;
  const raw = crypto.randomBytes(4000 * 4000 * 3);
  for (let quality = 95; quality >= 50; quality -= 5) {
    const noise = await sharp(raw, { raw: { width: 4000, height: 4000, channels: 3 } }).jpeg({ quality }).toBuffer();
    if (Math.ceil((noise.length + group) / 3) * 4 + 200 <= Number(process.argv[2])) {
      fs.writeFileSync(path.join(dir, 'noise.jpg'), noise);
      return;
    }
  }
  throw new Error('no noise photo fits the body limit');
})().catch((error) => { console.error(error.message); process.exit(1); });
"""


def body_of(first, second):
    photos = []
    for path in (first, second):
        with open(path, "rb") as f:
            photos.append({"image": base64.b64encode(f.read()).decode(), "image_type": "BASE64"})
    return json.dumps(photos).encode()


def token(port, client, context):
    connection = http.client.HTTPSConnection(HOST, port, context=context, timeout=60)
    query = urllib.parse.urlencode({"grant_type": "client_credentials", "client_id": client.client_id,
                                    "client_secret": client.client_secret})
    connection.request("GET", f"/oauth/2.0/token?{query}")
    return json.loads(connection.getresponse().read())["access_token"]


def compare(port, access, body, context):
    connection = http.client.HTTPSConnection(HOST, port, context=context, timeout=300)
    try:
        connection.request("POST", f"/rest/2.0/face/v3/match?access_token={access}", body=body,
                           headers={"Content-Type": "application/json"})
        reply = connection.getresponse()
        return reply.status, json.loads(reply.read()).get("error_code")
    except (OSError, http.client.HTTPException, ValueError) as error:
        return None, type(error).__name__


def plan_of(log):
    """The plan from the service's first lines, in short."""
    listening = re.search(r"\((?:\d+ to )?(\d+) comparison threads.*?\); (\d+) may wait, .*?; "
                          r"worst case (\S+) GB of a budget of (\S+) GB", log)
    if not listening:
        return " / ".join(line.replace("face-service: ", "") for line in log.splitlines()
                          if line.startswith("face-service: ") and "admin on" not in line)
    connections = re.search(r"FACE_SERVICE_MAX_CONNECTIONS (\d+) \(not", log)
    return (f"{listening[1]} threads, {listening[2]} waiting, {connections[1] if connections else 2048} connections; "
            f"worst case {listening[3]} of {listening[4]} GB")


def one(args, client, limit, load, body, port):
    name = f"facematch-bench-{os.getpid()}"
    container = check.Container(args.image, name, port, os.path.join(args.work, "secrets"), client.client_id,
                                memory=limit)
    try:
        ready = check.wait_ready("127.0.0.1", container.started, alive=container.running)
        log = container.log()
        if ready is None:
            return {"limit": limit, "load": load, "refused": plan_of(log) or container.state().get("Status")}
        shape = re.search(r"\((?:\d+ to )?(\d+) comparison threads.*?\); (\d+) may wait", log)
        workers, waiting = int(shape[1]), int(shape[2])
        at_once = 2 * (workers + waiting)
        pid = container.state()["Pid"]
        sampler = batch.Sampler(pid)
        context = ssl.create_default_context(cafile=os.path.join(args.work, "ca.pem"))
        access = token(port, client, context)
        replies = []
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(at_once) as pool:
            for _ in range(args.rounds):
                replies += list(pool.map(lambda _: compare(port, access, body, context), range(at_once)))
        seconds = time.monotonic() - started
        tree_peak = sampler.stop()
        cgroup_peak, kills = check.cgroup_figures(container)
        state = container.state()
        return {"limit": limit, "load": load, "plan": plan_of(log), "workers": workers, "waiting": waiting,
                "at_once": at_once, "replies": replies, "seconds": seconds, "tree_mb": tree_peak,
                "cgroup_mb": cgroup_peak / 2**20 if cgroup_peak else None, "kills": kills,
                "oom": state.get("OOMKilled"), "running": state.get("Running"), "ready": ready}
    finally:
        container.remove()


def inside(args):
    sandbox.set_up_inside(HOST, args.work, args.ca_bundle)
    photos = os.path.join(args.work, "photos")
    os.mkdir(photos)
    subprocess.run(["node", "-e", PHOTOS, photos, str(BODY_LIMIT)], cwd=SERVICE, check=True)
    bodies = {"12 MP": body_of(os.path.join(photos, "12mp-1.jpg"), os.path.join(photos, "12mp-2.jpg")),
              "largest": body_of(os.path.join(photos, "group.jpg"), os.path.join(photos, "noise.jpg"))}
    client = check.Client("bench-" + secrets.token_hex(4), secrets.token_urlsafe(24))
    check.write_secrets(args.work, client.client_secret)
    print(f"bodies: {', '.join(f'{k} {len(v) / 2**20:.1f} MiB' for k, v in bodies.items())}; "
          f"{args.rounds} rounds of twice as many at once as the comparison and waiting slots\n")
    print("| limit | load | the plan | at once | answered | seconds | tree's peak | cgroup's peak | OOM kills |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for limit in args.limits.split(","):
        for load, body in bodies.items():
            r = one(args, client, limit, load, body, 443)
            if "refused" in r:
                print(f"| {limit} | {load} | refused: {r['refused']} | | | | | | |", flush=True)
                break
            # A score, or (the noise) no face found in image 2: answered.
            good = sum(1 for status, code in r["replies"] if (status, code) in ((200, 0), (400, 30)))
            print(f"| {limit} | {load} | {r['plan']} | {r['at_once']} | {good} of {len(r['replies'])} | "
                  f"{r['seconds']:.0f} | {r['tree_mb']:.0f} MiB | "
                  f"{'%.0f MiB' % r['cgroup_mb'] if r['cgroup_mb'] else '?'} | "
                  f"{r['kills']}{' (killed)' if r['oom'] or not r['running'] else ''} |", flush=True)
    return 0


def parse_args():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limits", default="940m,946m,1g,1536m,2g,4g")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--image", default=check.IMAGE)
    parser.add_argument("--ca-bundle", help=argparse.SUPPRESS)
    parser.add_argument("--work", help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.host = HOST
    return args


def main():
    args = parse_args()
    if not sandbox.inside():
        conf = os.path.join(ROOT, "build", "container", "containers.conf")
        if not os.environ.get("CONTAINERS_CONF") and os.path.exists(conf):
            os.environ["CONTAINERS_CONF"] = conf
        sandbox.pass_ca_bundle(args, "container bench")
    return sandbox.main(args, __file__, inside)


if __name__ == "__main__":
    sys.exit(main())

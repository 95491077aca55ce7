'use strict';
// What the benchmarks share: their options, the figures they print, the
// service started as a process on loopback, one request as the program
// makes it, and the memory of the service's whole process tree (it starts
// itself once more: see src/pool/allocator.js), never of one process.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const { tree, tree_figures } = require('../src/admin/process_tree');

const CLIENT_ID = 'bench';
const CLIENT_SECRET = 'bench-secret-0123456789';
const MB = 1 << 20;

// The command line's options: option(NAME, FALLBACK) the value after
// --NAME, all(NAME) every value given after --NAME.
function options(args = process.argv.slice(2)) {
  return {
    option: (name, fallback) => {
      const at = args.indexOf(`--${name}`);
      return at >= 0 ? args[at + 1] : fallback;
    },
    all: (name) => args.flatMap((a, i) => (a === `--${name}` ? [args[i + 1]] : [])),
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// "median (least–most)".
function median_range(values, digits = 2) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(digits);
  return `${f(median(values))} (${f(sorted[0])}–${f(sorted[sorted.length - 1])})`;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)] : NaN;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The tree of PID summed: { rss, peak } in MB and cpu in seconds.
function proc(pid) {
  const { rss, peak, cpu } = tree_figures(pid);
  return { rss: rss / MB, peak: peak / MB, cpu };
}

// Resets the peak resident figure (VmHWM) of PID's tree, so that a
// phase's own peak can be read.
function reset_peak(pid) {
  for (const p of tree(pid)) {
    try {
      fs.writeFileSync(`/proc/${p}/clear_refs`, '5');
    } catch { /* ended, or an older kernel: the peak is since the start */ }
  }
}

// DIR/bin/face-service.js on a free loopback port with a throwaway
// certificate and the bench client, ENV added to the environment (this
// process's own too unless INHERIT is false), run through the command
// PREFIX if given (taskset -c 0-4, say); resolves once it listens:
// { port, ca, pid, log(), banner, start_seconds, stop() }.
async function start_service({ dir = path.join(__dirname, '..'), env = {}, inherit = true, prefix = [] } = {}) {
  // Here, not above: the benchmarks that measure a process of their own
  // load none of the service's modules they do not use.
  const { write_cert } = require('../test/helpers');
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'face-bench-'));
  const { cert, key } = write_cert(work);
  const started = Date.now();
  const command = [...prefix, process.execPath, path.join(dir, 'bin', 'face-service.js')];
  const child = spawn(command[0], command.slice(1), {
    env: {
      ...(inherit ? process.env : { PATH: process.env.PATH }), ...env,
      FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: cert, FACE_SERVICE_KEY: key,
      FACE_SERVICE_CLIENT_ID: CLIENT_ID, FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  const port = await new Promise((resolve, reject) => {
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      log += text;
      // The address may be IPv6 (":::8443"): the port is after the last colon.
      const found = log.match(/listening on https:\/\/\S*:(\d+)\s/);
      if (found)
        resolve(Number(found[1]));
    });
    child.on('exit', () => reject(new Error(`the service ended:\n${log}`)));
  });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const admin = log.match(/admin on http:\/\/\S*:(\d+)\s/);
  return {
    port, admin_port: admin ? Number(admin[1]) : undefined,
    ca: fs.readFileSync(cert), pid: child.pid, log: () => log, start_seconds: (Date.now() - started) / 1000,
    banner: log.trim().split('\n').pop(),
    stop: async () => { child.kill('SIGTERM'); await ended; fs.rmSync(work, { recursive: true, force: true }); },
  };
}

// One request on a connection of its own unless AGENT says otherwise, as
// the program makes it, from LOCAL_ADDRESS (to ::1 when that is IPv6);
// resolves to { status, body, ms } or { status: 0, error, ms }.
function request(service, method, target, body, { local_address = '127.0.0.1', agent = false, timeout = 600e3 } = {}) {
  const started = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
  return new Promise((resolve) => {
    const req = https.request({
      host: local_address.includes(':') ? '::1' : '127.0.0.1', port: service.port, localAddress: local_address,
      servername: 'localhost', ca: service.ca, method, path: target, agent, timeout,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': body.length },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        let parsed;
        try { parsed = JSON.parse(Buffer.concat(chunks).toString()); } catch { parsed = undefined; }
        resolve({ status: res.statusCode, body: parsed, ms: ms() });
      });
    });
    req.on('error', (error) => resolve({ status: 0, error: error.code || error.message, ms: ms() }));
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

const token_target = (secret = CLIENT_SECRET) =>
  `/oauth/2.0/token?grant_type=client_credentials&client_id=${CLIENT_ID}&client_secret=${secret}`;

async function token(service) {
  return (await request(service, 'GET', token_target())).body.access_token;
}

module.exports = {
  CLIENT_ID, CLIENT_SECRET, MB, options, median, median_range, percentile, sleep, proc, reset_peak,
  start_service, request, token_target, token,
};

#!/usr/bin/env node
'use strict';
// node bench/hostile.js [--service DIR] [--connections N] [--only a,b]: the service under hostile clients,
// figures printed, nothing asserted. Starts DIR/bin/face-service.js
// (default: this one; another copy for a before/after in one run) with
// one comparison thread and measures:
//   bombs        a 20 MiB body "[[[[…" and one "[{},{},…]" (with a token),
//                alone and nine at once: the time to their refusal, the
//                service's memory growth, token answers meanwhile
//   connections  what one idle connection costs (plain TCP, and TLS done)
//   guessing     wrong secrets over 8 connections for 5 s
//   flood        300 plain TCP connections from 127.0.0.1, each opened again
//                when closed, for 10 s: a client at 127.0.0.2 meanwhile
// Every request goes to 127.0.0.0/8; every loop is bounded in count and time.
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const { match_body } = require('../test/helpers');
const samples = require('../src/model/samples');
const common = require('./common');
const { percentile, proc, reset_peak, token_target, MB: MIB } = common;

const { option } = common.options();
const SERVICE_DIR = path.resolve(option('service', path.join(__dirname, '..')));
const IDLE_CONNECTIONS = Number(option('connections', 1000));
const ONLY = option('only', 'connections,guessing,flood,bombs').split(',');
const tick = common.sleep;

// The service's memory, in MB: all its processes.
const rss_mb = proc;

const start_service = () => common.start_service({
  dir: SERVICE_DIR, inherit: false,
  env: { FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '2', FACE_SERVICE_MAX_WAITING: '8' },
});

// One request on a connection of its own, or on AGENT's.
const request = (service, method, target, body, local_address = '127.0.0.1', agent = false) =>
  common.request(service, method, target, body, { local_address, agent, timeout: 120e3 });

// Token requests one after another, from a thread of their own (this
// one is busy encrypting the bombs), until DONE settles: their times.
async function tokens_meanwhile(service, done) {
  const worker = new Worker(__filename, { workerData: { port: service.port, ca: service.ca } });
  const times = new Promise((resolve) => worker.once('message', resolve));
  await new Promise((resolve) => worker.once('online', resolve));
  await done;
  worker.postMessage('stop');
  return times;
}

async function probe_tokens() {
  const service = workerData;
  let over = false;
  parentPort.once('message', () => { over = true; });
  const times = [];
  for (let i = 0; i < 10000 && !over; i++) {
    times.push((await request(service, 'GET', token_target(), undefined, '127.0.0.3')).ms);
    await tick(5);
  }
  parentPort.postMessage(times);
}

async function bombs(service) {
  const access = (await request(service, 'GET', token_target())).body.access_token;
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const size = 20 * MIB - 1024;
  const bodies = {
    'deep [[[[…': Buffer.alloc(size, '['),
    'many [{},{},…]': Buffer.concat([Buffer.from('['), Buffer.alloc(size - 4, '{},'), Buffer.from('{}]')]),
  };
  console.log('| body | at once | answers (status code) | slowest answer, ms | memory before / peak / 5 s after, MB | token answers meanwhile: n, median / max ms |');
  console.log('|---|---:|---|---:|---|---|');
  for (const [name, body] of Object.entries(bodies)) {
    for (const count of [1, 9]) {
      await tick(2000);
      const before = rss_mb(service.pid).rss;
      reset_peak(service.pid);
      const sent = Promise.all(Array.from({ length: count }, () => request(service, 'POST', target, body)));
      const times = await tokens_meanwhile(service, sent);
      const replies = await sent;
      const peak = rss_mb(service.pid).peak;
      await tick(5000);
      const after = rss_mb(service.pid).rss;
      const codes = [...new Set(replies.map((r) => `${r.status} ${r.body ? r.body.error_code : r.error}`))].join(', ');
      console.log(`| ${name} 20 MiB | ${count} | ${codes} | ${Math.max(...replies.map((r) => r.ms)).toFixed(0)} | ` +
        `${before.toFixed(0)} / ${peak.toFixed(0)} / ${after.toFixed(0)} | ` +
        `${times.length}, ${percentile(times, 50).toFixed(1)} / ${Math.max(...times).toFixed(1)} |`);
    }
  }
}

// COUNT idle connections spread over loopback addresses 127.0.1.X (TLS:
// handshake done, no request): the service's memory per connection.
async function connections(service) {
  for (const kind of ['TCP', 'TLS']) {
    const count = IDLE_CONNECTIONS;
    await tick(1000);
    const before = rss_mb(service.pid).rss;
    const sockets = [];
    let closed = 0;
    await Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
      const options = { host: '127.0.0.1', port: service.port, localAddress: `127.0.1.${1 + (i % 50)}` };
      const socket = kind === 'TLS'
        ? tls.connect({ ...options, servername: 'localhost', ca: service.ca }, resolve)
        : net.connect(options, resolve);
      socket.on('error', resolve);
      socket.on('close', () => closed++);
      sockets.push(socket);
    })));
    await tick(1000);
    const held = rss_mb(service.pid).rss;
    for (const s of sockets)
      s.destroy();
    console.log(`| ${count} idle ${kind} connections | ${before.toFixed(1)} → ${held.toFixed(1)} MB | ` +
      `${(((held - before) * 1024) / count).toFixed(1)} KB each | ${closed} closed by the service within 1 s |`);
  }
}

async function guessing(service) {
  const seconds = 5;
  const until = Date.now() + seconds * 1000;
  const counts = {};
  // Kept-open connections, as a guesser would use them.
  const agent = new https.Agent({ keepAlive: true, maxSockets: 8 });
  await Promise.all(Array.from({ length: 8 }, async () => {
    for (let i = 0; i < 1e6 && Date.now() < until; i++) {
      const reply = await request(service, 'GET', token_target(`guess-${i}-0123456789`), undefined, '127.0.0.1', agent);
      counts[reply.status] = (counts[reply.status] || 0) + 1;
    }
  }));
  agent.destroy();
  const total = Object.values(counts).reduce((a, b) => a + b, 0);
  const checked = counts[401] || 0;
  console.log(`| wrong secrets over 8 connections, ${seconds} s | ${(total / seconds).toFixed(0)} answers a second | ` +
    `${(checked / seconds).toFixed(1)} secrets checked (401) a second | ${JSON.stringify(counts)} |`);
  const right = await request(service, 'GET', token_target(), undefined, '127.0.0.4');
  console.log(`| a right secret from another address meanwhile | ${right.status} in ${right.ms.toFixed(1)} ms |`);
  await tick(6500);
  const lines = service.log().split('\n').filter((l) => /token requests from/.test(l));
  console.log(`| log lines about it | ${lines.length}: ${lines.map((l) => l.replace(/^\S+ /, '')).join(' / ') || '(none yet)'} |`);
}

// A token and a comparison of the crop pair from 127.0.0.2: { token, compare } ms.
async function second_client(service) {
  const issued = await request(service, 'GET', token_target(), undefined, '127.0.0.2');
  if (!issued.body || !issued.body.access_token)
    return { token: `${issued.status} ${issued.error || ''}`, compare: '-' };
  const [a, b] = samples.PAIRS.same;
  const body = Buffer.from(match_body(samples.cut(a), samples.cut(b)));
  const compared = await request(service, 'POST', `/rest/2.0/face/v3/match?access_token=${issued.body.access_token}`, body, '127.0.0.2');
  return { token: issued.ms.toFixed(1), compare: compared.status === 200 ? compared.ms.toFixed(0) : `${compared.status} ${compared.error || ''}` };
}

// Bare connections the flood keeps open from one address: past its cap
// (256 at the defaults) and those told to wait.
const FLOOD = 300;

async function flood(service) {
  const quiet = [];
  for (let i = 0; i < 3; i++)
    quiet.push(await second_client(service));
  let stopped = false;
  let opened = 0;
  const sockets = new Set();
  const open = () => {
    if (stopped || opened >= 200000)
      return;
    opened++;
    const socket = net.connect({ host: '127.0.0.1', port: service.port, localAddress: '127.0.0.1' });
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => { sockets.delete(socket); setTimeout(open, 1); });
  };
  for (let i = 0; i < FLOOD; i++)
    open();
  await tick(1000);
  const during = [];
  const until = Date.now() + 9000;
  for (let i = 0; i < 20 && Date.now() < until; i++)
    during.push(await second_client(service));
  stopped = true;
  for (const socket of sockets)
    socket.destroy();
  const show = (runs) => runs.map((r) => `${r.token} + ${r.compare}`).join(', ');
  console.log(`| quiet: token + crop pair comparison from 127.0.0.2, ms | ${show(quiet)} |`);
  console.log(`| flood of ${FLOOD} from 127.0.0.1 (${opened} connections opened in 10 s): the same, ms | ${show(during)} |`);
}

async function main() {
  const service = await start_service();
  try {
    console.log(`# ${SERVICE_DIR}, Node.js ${process.version}\n`);
    for (const [name, run] of Object.entries({ connections, guessing, flood, bombs })) {
      if (ONLY.includes(name)) {
        await run(service);
        console.log('');
      }
    }
  } finally {
    await service.stop();
  }
}

(isMainThread ? main : probe_tokens)().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

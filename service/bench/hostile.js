#!/usr/bin/env node
'use strict';
// node bench/hostile.js [--service DIR] [--connections N] [--prefixes N] [--only a,b]: the service under hostile clients,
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
//   silent       30 callers from 127.0.0.5, each with a good token of its
//                own, that send headers and Content-Length and then nothing:
//                a normal caller's comparisons meanwhile, and what the
//                silent ones heard
//   proxied      wrong secrets from 200 clients through a trusted proxy
//                (127.0.0.2 sending X-Forwarded-For; the service told to
//                trust it) for 10 s: a legitimate client behind the same
//                proxy meanwhile
//   drains       1,000 connections at once sending 2 MB bodies with no
//                token (refused, then read and dropped): the service's CPU,
//                a normal caller's token and comparison meanwhile
//   settle       the tree's memory at the start and every 15 s for 90 s after
//                the rest, and what the log said meanwhile of memory given
//                back and threads ended
//   prefix       one site's /48 of many /64s, in a network namespace the
//                bench makes (unshare --net; skipped, saying why, where it
//                cannot) with 2001:db8::/32 local on lo and the service on
//                :: (a service of its own): 4,096 (--prefixes) plain TCP
//                connections, each from a /64 of its own of one /48 and
//                reopened when closed, while newcomers from another /48
//                and over IPv4 ask for a token and a comparison 27 times;
//                then wrong secrets for 20 s from the /48's /64s, a fresh
//                one whenever told to wait, and right secrets meanwhile
//                from new /48s and from a caller that had a token before
//   retry        (only when named) after an idle spell of 125 s, 256
//                comparisons waiting and one more refused: its Retry-After
//                against the real wait
// Every request goes to 127.0.0.0/8, or to ::1 inside the namespace made
// for it; every loop is bounded in count and time.
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const { match_body } = require('../test/helpers');
const { namespace_command, set_up } = require('../test/v6_namespace');
const samples = require('../src/model/samples');
const common = require('./common');
const { percentile, proc, reset_peak, token_target, MB: MIB } = common;

const { option } = common.options();
const SERVICE_DIR = path.resolve(option('service', path.join(__dirname, '..')));
const IDLE_CONNECTIONS = Number(option('connections', 1000));
const ONLY = option('only', 'connections,guessing,flood,bombs,silent,proxied,drains,settle,prefix').split(',');
const tick = common.sleep;

// The service's memory, in MB: all its processes.
const rss_mb = proc;

const start_service = (env = {}) => common.start_service({
  dir: SERVICE_DIR, inherit: false,
  env: { FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '2', FACE_SERVICE_MAX_WAITING: '8', FACE_SERVICE_TRUSTED_PROXIES: '127.0.0.2', ...env },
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

// A comparison of the crop pair from FROM with a token of its own, the
// request bounded to LIMIT_MS: { ok, ms, what }.
async function one_comparison(service, from, limit_ms = 75e3) {
  const issued = await common.request(service, 'GET', token_target(), undefined, { local_address: from, timeout: limit_ms });
  if (!issued.body || !issued.body.access_token)
    return { ok: false, ms: issued.ms, what: `token ${issued.status || issued.error}` };
  const [a, b] = samples.PAIRS.same;
  const body = Buffer.from(match_body(samples.cut(a), samples.cut(b)));
  const compared = await common.request(service, 'POST', `/rest/2.0/face/v3/match?access_token=${issued.body.access_token}`, body,
    { local_address: from, timeout: limit_ms });
  return { ok: compared.status === 200, ms: issued.ms + compared.ms, what: String(compared.status || compared.error) };
}

const runs_text = (runs) => `${runs.filter((r) => r.ok).length} of ${runs.length}; ` +
  runs.map((r) => `${(r.ms / 1000).toFixed(2)} s${r.ok ? '' : ` (${r.what})`}`).join(', ');

// Peak of the tree's memory over a phase, sampled every 100 ms.
function watch_peak(service) {
  let peak = rss_mb(service.pid).rss;
  const timer = setInterval(() => { peak = Math.max(peak, rss_mb(service.pid).rss); }, 100);
  return () => { clearInterval(timer); return peak; };
}

async function silent(service) {
  const count = 30;
  const hold_ms = 75e3;
  const tokens = [];
  for (let i = 0; i < count; i++)
    tokens.push((await request(service, 'GET', token_target(), undefined, '127.0.0.5')).body.access_token);
  const peak = watch_peak(service);
  const started = Date.now();
  const heard = tokens.map((access) => new Promise((resolve) => {
    const chunks = [];
    const socket = tls.connect({ host: '127.0.0.1', port: service.port, localAddress: '127.0.0.5', servername: 'localhost', ca: service.ca },
      () => socket.write(`POST /rest/2.0/face/v3/match?access_token=${access} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 200000\r\n\r\n`));
    const limit = setTimeout(() => socket.destroy(), hold_ms);
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(limit);
      const text = Buffer.concat(chunks).toString();
      const status = (text.match(/^HTTP\/1\.1 (\d+)/) || [null, 'no reply'])[1];
      resolve(`${status} at ${Math.round((Date.now() - started) / 1000)} s`);
    });
  }));
  await tick(1000);
  const runs = [];
  for (let i = 0; i < 3; i++)
    runs.push(await one_comparison(service, '127.0.0.2'));
  const outcomes = await Promise.all(heard);
  const tally = {};
  for (const o of outcomes)
    tally[o.replace(/ at \d+ s/, '')] = (tally[o.replace(/ at \d+ s/, '')] || 0) + 1;
  const latest = Math.max(...outcomes.map((o) => Number(o.match(/at (\d+) s/)[1])));
  const lines = service.log().split('\n').filter((l) => / 408 .*closed the connection|hung up/.test(l)).map((l) => l.replace(/^\S+ \S+ \S+ /, ''));
  console.log(`| ${count} silent callers from one address, good tokens | normal caller: ${runs_text(runs)} | ` +
    `silent: ${JSON.stringify(tally)}, the last at ${latest} s | peak ${peak().toFixed(0)} MB | a log line: ${lines[0] || '(none)'} |`);
}

async function proxied(service) {
  const seconds = 10;
  const until = Date.now() + seconds * 1000;
  const counts = {};
  const peak = watch_peak(service);
  const via = (client, target) => new Promise((resolve) => {
    const req = https.request({
      host: '127.0.0.1', port: service.port, localAddress: '127.0.0.2', servername: 'localhost', ca: service.ca,
      path: target, agent: false, headers: { 'X-Forwarded-For': client },
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', () => resolve(0));
    req.end();
  });
  const guessers = Promise.all(Array.from({ length: 8 }, async (_, g) => {
    for (let i = 0; i < 1e6 && Date.now() < until; i++) {
      const status = await via(`198.51.100.${(i * 8 + g) % 200}`, token_target(`guess-${i}-0123456789`));
      counts[status] = (counts[status] || 0) + 1;
    }
  }));
  const legit = [];
  while (Date.now() < until - 500) {
    const started = Date.now();
    legit.push({ status: await via('203.0.113.9', token_target()), ms: Date.now() - started });
    await tick(500);
  }
  await guessers;
  const ok = legit.filter((l) => l.status === 200);
  console.log(`| wrong secrets from 200 clients through a trusted proxy, ${seconds} s | ${((counts[401] || 0) / seconds).toFixed(1)} checked (401) a second, ` +
    `${JSON.stringify(counts)} | legitimate client behind it: ${ok.length} of ${legit.length} tokens, ` +
    `median ${percentile(legit.map((l) => l.ms), 50).toFixed(0)} ms; the others ${[...new Set(legit.filter((l) => l.status !== 200).map((l) => l.status))].join(', ') || '-'} | ` +
    `peak ${peak().toFixed(0)} MB |`);
}

async function drains(service) {
  const count = 1000;
  const size = 2 * MIB;
  const quiet = [];
  for (let i = 0; i < 3; i++)
    quiet.push(await one_comparison(service, '127.0.0.2'));
  const before = rss_mb(service.pid).cpu;
  const started = Date.now();
  const peak = watch_peak(service);
  const chunk = Buffer.alloc(64 << 10, 'A');
  let cut = 0;
  const senders = Promise.all(Array.from({ length: count }, (_, i) => new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port: service.port, localAddress: `127.0.2.${1 + (i % 100)}`, servername: 'localhost', ca: service.ca }, async () => {
      socket.write(`POST /rest/2.0/face/v3/match HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${size}\r\n\r\n`);
      let wake = null;
      socket.on('drain', () => wake && wake());
      socket.on('close', () => wake && wake());
      for (let at = 0; at < size && !socket.destroyed && Date.now() - started < 20e3; at += chunk.length)
        if (!socket.write(chunk))
          await new Promise((r) => { wake = r; });
    });
    const limit = setTimeout(() => socket.destroy(), 30e3);
    socket.on('error', () => { cut++; });
    socket.on('data', () => {});
    socket.on('close', () => { clearTimeout(limit); resolve(); });
  })));
  await tick(1000);
  const during = [];
  for (let i = 0; i < 3; i++)
    during.push(await one_comparison(service, '127.0.0.3'));
  await senders;
  const seconds = (Date.now() - started) / 1000;
  const cpu = rss_mb(service.pid).cpu - before;
  console.log(`| ${count} connections each sending a 2 MB body with no token | quiet: ${runs_text(quiet)} | meanwhile: ${runs_text(during)} | ` +
    `service ${(cpu / seconds).toFixed(2)} cores over ${seconds.toFixed(1)} s; ${cut} senders cut | peak ${peak().toFixed(0)} MB |`);
}

// After an idle spell, 300 comparisons at once where 266 fit (2 threads,
// 8 waiting places, a queue of 256): what the first refused is told,
// against the time from its refusal until the last let in is answered.
async function retry() {
  const service = await start_service({ FACE_SERVICE_WORKERS: '2', FACE_SERVICE_QUEUE_LENGTH: '256' });
  try {
    for (let i = 0; i < 3; i++)
      await one_comparison(service, '127.0.0.2');
    await tick(125e3);
    const access = (await request(service, 'GET', token_target(), undefined, '127.0.0.2')).body.access_token;
    const [a, b] = samples.PAIRS.same;
    const body = Buffer.from(match_body(samples.cut(a), samples.cut(b)));
    const started = Date.now();
    const post = (i) => new Promise((resolve) => {
      const req = https.request({ host: '127.0.0.1', port: service.port, localAddress: `127.0.3.${1 + (i % 4)}`, servername: 'localhost', ca: service.ca,
        method: 'POST', path: `/rest/2.0/face/v3/match?access_token=${access}`, agent: false, headers: { 'Content-Length': body.length } }, (res) => {
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, told: Number(res.headers['retry-after']), at: (Date.now() - started) / 1000 }));
      });
      req.on('error', () => resolve({ status: 0, at: (Date.now() - started) / 1000 }));
      req.end(body);
    });
    const replies = await Promise.all(Array.from({ length: 300 }, (_, i) => post(i)));
    const refused = replies.filter((r) => r.status === 503).sort((x, y) => x.at - y.at);
    const compared = replies.filter((r) => r.status === 200);
    const last = Math.max(...compared.map((r) => r.at));
    const first = refused[0];
    console.log(`| after 125 s idle, 300 at once where 266 fit | ${compared.length} compared, ${refused.length} told 503 | ` +
      (first ? `the first refused told Retry-After ${first.told} s at ${first.at.toFixed(1)} s; the last let in answered ${(last - first.at).toFixed(1)} s after it |` : 'none refused |'));
  } finally {
    await service.stop();
  }
}

// prefix: one site's /48 of many /64s, with real sockets, in a network
// namespace this bench makes (it runs itself again under unshare) where
// the documentation prefix 2001:db8::/32 is local on lo: nothing leaves
// the namespace.
const CROWD = Number(option('prefixes', 4096));
const SITE = (n) => `2001:db8:1:${(n & 0xffff).toString(16)}::1`; // the /64s of one /48
const NEWCOMER = '2001:db8:2::1';                                // another /48
const FRESH = (n) => `2001:db8:${(0x100 + n).toString(16)}::1`;   // a /48 each, n below FRESH_COUNT
const FRESH_COUNT = 64; // more than the right secrets of the 20 s
const KNOWN = '2001:db8:3::1';                                   // had a token before
const GUESSING_SITES = 16384; // the /64s the guessers take in turn
const IN_NAMESPACE = 'FACE_BENCH_NAMESPACE';

// Open connections as the service counts them (its metrics), or NaN.
async function open_connections(service) {
  const http = require('node:http');
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: service.admin_port, path: '/metrics', timeout: 5000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve(Number((text.match(/^face_service_connections_open (\d+)/m) || [])[1])));
    });
    req.on('error', () => resolve(NaN));
    req.on('timeout', () => req.destroy());
  });
}

// Peak of the open connections over a phase, read every 250 ms.
function watch_open(service) {
  let peak = 0;
  let busy = false;
  const timer = setInterval(async () => {
    if (busy)
      return;
    busy = true;
    peak = Math.max(peak, (await open_connections(service)) || 0);
    busy = false;
  }, 250);
  return () => { clearInterval(timer); return peak; };
}

// "n of N; median / slowest s; {what failed: how often}".
function runs_summary(runs) {
  const ok = runs.filter((r) => r.ok);
  const failed = {};
  for (const r of runs.filter((x) => !x.ok))
    failed[r.what] = (failed[r.what] || 0) + 1;
  const times = ok.map((r) => r.ms / 1000);
  return `${ok.length} of ${runs.length}` +
    (ok.length ? `, median ${percentile(times, 50).toFixed(2)} s, slowest ${Math.max(...times).toFixed(2)} s` : '') +
    (runs.length > ok.length ? `; the others ${JSON.stringify(failed)}` : '');
}

// CROWD plain TCP connections, each from a /64 of its own of one /48 and
// opened again when closed (bounded in count and by the phase), while a
// newcomer from another /48 and one over IPv4 each ask for a token and a
// comparison 27 times.
async function prefix_connections(service) {
  const quiet = [];
  for (let i = 0; i < 3; i++)
    quiet.push(await one_comparison(service, NEWCOMER, 20e3));
  const peak = watch_peak(service);
  const most_open = watch_open(service);
  let stopped = false;
  let opened = 0;
  const sockets = new Set();
  const open = (n) => {
    if (stopped || opened >= 2e6)
      return;
    opened++;
    const socket = net.connect({ host: '::1', port: service.port, localAddress: SITE(n) });
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => { sockets.delete(socket); setTimeout(() => open(n), 1); });
  };
  for (let n = 0; n < CROWD; n++)
    open(n);
  await tick(3000);
  const v6 = [];
  const v4 = [];
  const until = Date.now() + 90e3;
  for (let i = 0; i < 27 && Date.now() < until; i++) {
    v6.push(await one_comparison(service, NEWCOMER, 20e3));
    v4.push(await one_comparison(service, '127.0.0.1', 20e3));
    await tick(500);
  }
  stopped = true;
  for (const socket of sockets)
    socket.destroy();
  console.log(`| ${CROWD} plain TCP connections, each from a /64 of its own of 2001:db8:1::/48, each reopened when closed ` +
    `(${opened} opened) | open connections at most ${most_open()} | peak ${peak().toFixed(0)} MB |`);
  console.log(`| a newcomer from 2001:db8:2::/48, a token and a comparison | quiet: ${runs_summary(quiet)} | meanwhile: ${runs_summary(v6)} |`);
  console.log(`| a newcomer from 127.0.0.1 (IPv4, the same listener) | meanwhile: ${runs_summary(v4)} |`);
}

// Wrong secrets for 20 s from 64 kept-open connections, each from a /64
// of one /48 and moved to a fresh /64 when told to wait (as a guesser
// with a /48 would); meanwhile every 0.5 s a right secret from a /48 new
// to the service, and one from a caller that had a token before.
async function prefix_guessing(service) {
  const known = await common.request(service, 'GET', token_target(), undefined, { local_address: KNOWN, timeout: 10e3 });
  const seconds = 20;
  const started = Date.now();
  const until = started + seconds * 1000;
  const peak = watch_peak(service);
  const counts = {};
  let next = 0;
  let sent = 0;
  const guessers = Promise.all(Array.from({ length: 64 }, async () => {
    let agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    let from = SITE(next++ % GUESSING_SITES);
    while (Date.now() < until && sent < 2e6) {
      sent++;
      const reply = await common.request(service, 'GET', token_target(`guess-${sent}-0123456789`), undefined,
        { local_address: from, agent, timeout: 10e3 });
      const key = reply.status || reply.error;
      counts[key] = (counts[key] || 0) + 1;
      if (reply.status !== 401) {
        agent.destroy();
        agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
        from = SITE(next++ % GUESSING_SITES);
      }
    }
    agent.destroy();
  }));
  const fresh = [];
  const again = [];
  for (let i = 0; Date.now() < until - 500; i++) {
    for (const [from, into] of [[FRESH(i % FRESH_COUNT), fresh], [KNOWN, again]]) {
      const reply = await common.request(service, 'GET', token_target(), undefined, { local_address: from, timeout: 10e3 });
      into.push({ ok: reply.status === 200, ms: reply.ms, what: String(reply.status || reply.error) });
    }
    await tick(500);
  }
  await guessers;
  const took = (Date.now() - started) / 1000;
  console.log(`| wrong secrets from 2001:db8:1::/48, 64 connections, a fresh /64 when told to wait, ${seconds} s (${next} /64s) | ` +
    `${counts[401] || 0} checked (401), ${counts[429] || 0} told to wait (429) in ${took.toFixed(1)} s; all: ${JSON.stringify(counts)} | peak ${peak().toFixed(0)} MB |`);
  console.log(`| a right secret meanwhile, every 0.5 s | from a new /48 each time: ${runs_summary(fresh)} | ` +
    `from 2001:db8:3::1, which had a token before (${known.status}): ${runs_summary(again)} |`);
}

// In the namespace: a service listening on :: (IPv6 and IPv4) and the two
// rows. Outside it: this bench again, in a namespace of its own, or why not.
async function prefix() {
  if (process.env[IN_NAMESPACE] === '1') {
    const how = set_up([...Array.from({ length: Math.max(CROWD, GUESSING_SITES) }, (_, n) => SITE(n)), NEWCOMER, KNOWN,
      ...Array.from({ length: FRESH_COUNT }, (_, n) => FRESH(n))]);
    const service = await start_service({ FACE_SERVICE_ADDRESS: '::', FACE_SERVICE_ADMIN_PORT: '0' });
    try {
      console.log(`# one /48 of many /64s: ${SERVICE_DIR}, in a network namespace of its own (${how})\n`);
      await prefix_connections(service);
      await tick(11e3); // the crowd's last connections closed by their deadline
      await prefix_guessing(service);
      console.log('');
    } finally {
      await service.stop();
    }
    return;
  }
  const { spawn } = require('node:child_process');
  const found = namespace_command();
  if (found.why) {
    console.log(`| one /48 of many /64s | skipped: ${found.why} |\n`);
    return;
  }
  const unshare = found.command;
  const args = process.argv.slice(2);
  const at = args.indexOf('--only');
  if (at >= 0)
    args.splice(at, 2);
  const child = spawn(unshare[0], [...unshare.slice(1), process.execPath, __filename, ...args, '--only', 'prefix'],
    { stdio: 'inherit', env: { ...process.env, [IN_NAMESPACE]: '1' } });
  const code = await new Promise((resolve) => child.on('exit', (c, signal) => resolve(c === null ? signal : c)));
  if (code !== 0)
    process.exitCode = 1;
}

async function main() {
  if (process.env[IN_NAMESPACE] === '1')
    return prefix();
  if (ONLY.some((name) => !['prefix', 'retry'].includes(name)))
    await shared_phases();
  if (ONLY.includes('prefix'))
    await prefix();
  if (ONLY.includes('retry'))
    await retry();
}

// The phases that share one service on 127.0.0.1.
async function shared_phases() {
  const service = await start_service();
  const at_start = rss_mb(service.pid).rss;
  try {
    console.log(`# ${SERVICE_DIR}, Node.js ${process.version}\n`);
    for (const [name, run] of Object.entries({ connections, guessing, flood, bombs, silent, proxied, drains })) {
      if (ONLY.includes(name)) {
        await run(service);
        console.log('');
      }
    }
    if (ONLY.includes('settle')) {
      const after = rss_mb(service.pid).rss;
      const seen = service.log().length;
      const later = [];
      for (let s = 15; s <= 90; s += 15) {
        await tick(15e3);
        later.push(`${s} s: ${rss_mb(service.pid).rss.toFixed(0)}`);
      }
      // What the service did to give memory back: trims after any flood
      // above, threads ended since.
      const strip = (l) => l.replace(/^\S+ /, '');
      const lines = [...service.log().split('\n').filter((l) => /memory (given|not given) back/.test(l)),
        ...service.log().slice(seen).split('\n').filter((l) => /idle for .* ends/.test(l))].map(strip);
      console.log(`| the tree's memory: at the start / after the rest / later, MB | ${at_start.toFixed(0)} / ${after.toFixed(0)} / ` +
        `${later.join(', ')} | ${lines.join('; ') || '(nothing in the log)'} |\n`);
    }
  } finally {
    await service.stop();
  }
}

(isMainThread ? main : probe_tokens)().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

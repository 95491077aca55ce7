#!/usr/bin/env node
'use strict';
// bench/load.js [--service DIR] [--runs N] [--seconds S] [--clients C] [--only NAMES]:
// the face service as its users and an attacker meet it, on loopback.
// Starts DIR/bin/face-service.js (default: this one) with the settings in
// the environment (FACE_SERVICE_WORKERS, FACE_SERVICE_THREADS…), then
// measures, each figure a median with its range:
//   single     one client: crop pair, 2 MP pair, 12 MP pair
//   load       C clients (16) sending 2 MP pairs for S seconds: comparisons/s,
//              cores busy, and token and refusal answers meanwhile
//   bombs      small files declaring huge pictures: time to the refusal
//   burst      16 clients at once on a service that has been idle (its pool
//              at the least): what the first requests wait while it grows,
//              then the same burst on the grown pool
//   uploads    100 clients each uploading an 18.7 MB body at once: what
//              was answered, the service's peak memory and memory 20 s later
//   storm      100 clients each uploading a body near the 20 MiB limit of
//              two 16 MP noise photos (the costliest there are): what was
//              answered, the peak, and the memory once the pool has been
//              idle for FACE_SERVICE_IDLE_SECONDS (default 60) and 5 s more
//   memory     the service's resident memory idle and at its peak
// Every request is bounded in number and time; only 127.0.0.1 is spoken to.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const sharp = require('sharp');

const samples = require('../src/model/samples');
const { jpeg_declaring, png_chunk } = require('../test/bombs');
const { match_body } = require('../test/helpers');
const common = require('./common');
const { median_range, percentile, proc, reset_peak, request, token } = common;

const { option } = common.options();
const SERVICE_DIR = path.resolve(option('service', path.join(__dirname, '..')));
const RUNS = Number(option('runs', 7));
const SECONDS = Number(option('seconds', 20));
const LOAD_CLIENTS = Number(option('clients', 16));
const ONLY = option('only', 'single,burst,load,bombs,uploads,storm,memory').split(',');
const IDLE_SECONDS = Number(process.env.FACE_SERVICE_IDLE_SECONDS || 60);

// The settings in the environment; the 100 uploads at once come from one
// address, past its default cap.
const start_service = () => common.start_service({
  dir: SERVICE_DIR,
  env: { FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS: process.env.FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS || '1000' },
});

const body_of = (...photos) => Buffer.from(match_body(...photos));

// A real PNG of WIDTH × HEIGHT gray pixels (all black): tiny compressed.
function png_of(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 0, 0, 0, 0], 8); // 8-bit gray
  const deflate = zlib.createDeflate({ level: 9 });
  const parts = [];
  deflate.on('data', (c) => parts.push(c));
  const row = Buffer.alloc(1 + width);
  const rows_at_once = Math.max(1, Math.floor((1 << 20) / row.length));
  const block = Buffer.alloc(row.length * rows_at_once);
  for (let y = 0; y < height; y += rows_at_once)
    deflate.write(block.subarray(0, row.length * Math.min(rows_at_once, height - y)));
  deflate.end();
  return new Promise((resolve) => deflate.on('end', () => resolve(Buffer.concat([
    Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), png_chunk('IHDR', ihdr), png_chunk('IDAT', Buffer.concat(parts)), png_chunk('IEND', Buffer.alloc(0)),
  ]))));
}

async function photos() {
  const demo = (name) => fs.readFileSync(samples.photo_path(name));
  const twelve = (bytes) => sharp(bytes).resize({ width: 4240, height: 2830, fit: 'fill' }).jpeg({ quality: 90 }).toBuffer();
  const [a, b] = samples.PAIRS.same;
  return {
    crop: [samples.cut(a), samples.cut(b)],
    mp2: [demo('sample1.jpg'), demo('sample3.jpg')],
    mp12: [await twelve(demo('sample1.jpg')), await twelve(demo('sample3.jpg'))],
  };
}

async function single(service, access, pairs) {
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const rows = [];
  for (const [name, label] of [['crop', 'crop pair (about 500 × 550)'], ['mp2', '2.5 MP pair (1920 × 1280)'], ['mp12', '12 MP pair (4240 × 2830)']]) {
    const body = body_of(...pairs[name]);
    const times = [];
    let score;
    for (let i = 0; i <= RUNS; i++) {
      const reply = await request(service, 'POST', target, body);
      if (reply.status !== 200)
        throw new Error(`${label}: ${reply.status} ${JSON.stringify(reply.body)}`);
      score = reply.body.result.score;
      if (i > 0) // the first warms up
        times.push(reply.ms / 1000);
    }
    rows.push(`| ${label} | ${median_range(times)} | ${score} |`);
  }
  return ['| one client | seconds | score |', '|---|---:|---:|', ...rows];
}

async function load(service, access, pairs, clients = LOAD_CLIENTS) {
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const body = body_of(...pairs.mp2);
  const refusal_body = body_of(Buffer.from('not an image'), Buffer.from('x'));
  const deadline = Date.now() + SECONDS * 1000;
  reset_peak(service.pid);
  const before = proc(service.pid);
  const started = Date.now();
  let done = 0;
  let busy = 0;
  let failed = 0;
  const token_ms = [];
  const refusal_ms = [];
  const client = async () => {
    for (let n = 0; n < 1000 && Date.now() < deadline; n++) {
      const reply = await request(service, 'POST', target, body);
      if (reply.status === 200)
        done++;
      else if (reply.body && reply.body.error_code === 4) {
        busy++;
        await new Promise((resolve) => setTimeout(resolve, 50));
      } else
        failed++;
    }
  };
  const prober = async () => {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    for (let n = 0; n < 10000 && Date.now() < deadline - 500; n++) {
      token_ms.push((await request(service, 'GET', common.token_target())).ms);
      refusal_ms.push((await request(service, 'POST', target, refusal_body)).ms);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  await Promise.all([...Array.from({ length: clients }, client), prober()]);
  const seconds = (Date.now() - started) / 1000;
  const after = proc(service.pid);
  const q = (values) => `${percentile(values, 50).toFixed(0)} / ${percentile(values, 99).toFixed(0)} ms`;
  return [
    `| ${clients} clients, 2.5 MP pairs, ${seconds.toFixed(0)} s | ${(done / seconds).toFixed(2)} comparisons/s |`,
    `| cores busy (of ${os.cpus().length}) | ${((after.cpu - before.cpu) / seconds).toFixed(1)} |`,
    `| refused busy (code 4, retried) / failed | ${busy} / ${failed} |`,
    `| token answer meanwhile, median / 99th percentile (${token_ms.length}) | ${q(token_ms)} |`,
    `| refusal (code 20) meanwhile, median / 99th percentile (${refusal_ms.length}) | ${q(refusal_ms)} |`,
    `| service's peak memory | ${(after.peak / 1024).toFixed(2)} GB |`,
  ];
}

async function bombs(service, access) {
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const small = await sharp({ create: { width: 64, height: 64, channels: 3, background: '#777' } }).jpeg().toBuffer();
  const declared_jpeg = (width, height) => jpeg_declaring(small, width, height);
  const cases = [
    ['PNG, 1 × 16,000,000', await png_of(1, 16e6)],
    ['PNG, 5000 × 4000', await png_of(5000, 4000)],
    ['PNG, 16400 × 900', await png_of(16400, 900)],
    ['JPEG header, 5000 × 4000', declared_jpeg(5000, 4000)],
    ['JPEG header, 60000 × 60000', declared_jpeg(60000, 60000)],
  ];
  const rows = ['| photo | file | refused in, ms | reply |', '|---|---:|---:|---|'];
  for (const [name, bytes] of cases) {
    const body = body_of(bytes, small);
    const times = [];
    let last;
    for (let i = 0; i < Math.min(RUNS, 5); i++) {
      last = await request(service, 'POST', target, body);
      times.push(last.ms);
    }
    rows.push(`| ${name} | ${(bytes.length / 1024).toFixed(0)} KB | ${median_range(times, 0)} | ${last.status} code ${last.body && last.body.error_code} |`);
  }
  // Nine tall PNGs at once, and a token asked for meanwhile.
  const tall = body_of(cases[0][1], small);
  const started = Date.now();
  const nine = Promise.all(Array.from({ length: 9 }, () => request(service, 'POST', target, tall)));
  await new Promise((resolve) => setTimeout(resolve, 20));
  const asked = await request(service, 'GET', common.token_target());
  const replies = await nine;
  rows.push(`| nine tall PNGs at once | | all refused in ${Date.now() - started} ms; a token meanwhile in ${asked.ms.toFixed(0)} ms | ${[...new Set(replies.map((r) => r.status))].join(', ')} |`);
  return rows;
}

async function uploads(service, access, pairs, clients = 100) {
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const base = body_of(...pairs.mp12);
  const size = 18.7e6;
  const body = base.length >= size ? base : Buffer.concat([base.subarray(0, base.length - 1),
    Buffer.alloc(Math.round(size - base.length), ' '), base.subarray(base.length - 1)]);
  reset_peak(service.pid);
  const before = proc(service.pid);
  const started = Date.now();
  const replies = await Promise.all(Array.from({ length: clients }, () => request(service, 'POST', target, body)));
  const seconds = (Date.now() - started) / 1000;
  const peak = proc(service.pid).peak;
  await new Promise((resolve) => setTimeout(resolve, 20000));
  const later = proc(service.pid).rss;
  const counts = {};
  for (const r of replies) {
    const key = r.status === 200 ? 'compared' : r.body ? `code ${r.body.error_code}` : `no answer (${r.error})`;
    counts[key] = (counts[key] || 0) + 1;
  }
  const refused_ms = replies.filter((r) => r.body && r.body.error_code === 4).map((r) => r.ms);
  const after = await request(service, 'POST', target, body_of(...pairs.crop));
  return [
    `| ${clients} clients × ${(body.length / 1e6).toFixed(1)} MB at once | ${Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ')} in ${seconds.toFixed(1)} s |`,
    `| refusals answered in, median (range) | ${refused_ms.length ? median_range(refused_ms.map((ms) => ms / 1000)) + ' s' : '—'} |`,
    `| service's memory before / peak / 20 s after | ${(before.rss / 1024).toFixed(2)} / ${(peak / 1024).toFixed(2)} / ${(later / 1024).toFixed(2)} GB |`,
    `| a comparison afterwards | ${after.status} in ${(after.ms / 1000).toFixed(2)} s |`,
  ];
}

// 16 clients sending one 2.5 MP pair each at the same moment: the seconds
// each waited for its answer, in the order they were answered.
async function burst(service, access, pairs, clients = 16) {
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const body = body_of(...pairs.mp2);
  const once = async () => {
    const replies = await Promise.all(Array.from({ length: clients }, () => request(service, 'POST', target, body)));
    const seconds = replies.filter((r) => r.status === 200).map((r) => r.ms / 1000).sort((a, b) => a - b);
    const refused = replies.filter((r) => r.body && r.body.error_code === 4).length;
    const at = (n) => (seconds.length >= n ? seconds[n - 1].toFixed(2) : '—');
    return `1st ${at(1)}, 2nd ${at(2)}, 4th ${at(4)}, 7th ${at(7)}, 8th ${at(8)}, last ${at(seconds.length)} s ` +
      `(${seconds.length} compared, ${refused} refused busy)`;
  };
  const cold = await once();
  const warm = await once();
  return [
    `| ${clients} clients at once, each one 2.5 MP pair, the pool at its least: answered after | ${cold} |`,
    `| the same again at once, the pool grown | ${warm} |`,
  ];
}

// A body near the limit of two photos of 16 MP noise, which no face is
// found in: every turn of the second photo is looked at, the costliest
// comparison there is.
async function noise_body(limit = 20 << 20) {
  const crypto = require('node:crypto');
  const make = (quality) => sharp(crypto.randomBytes(4000 * 4000 * 3), { raw: { width: 4000, height: 4000, channels: 3 } })
    .jpeg({ quality }).toBuffer();
  let quality = 60;
  for (;;) {
    const photo = await make(quality);
    const body = body_of(photo, photo);
    if (body.length <= limit)
      return body;
    quality -= 5;
  }
}

async function storm(service, access, pairs, clients = 100) {
  const target = `/rest/2.0/face/v3/match?access_token=${access}`;
  const body = await noise_body();
  reset_peak(service.pid);
  const before = proc(service.pid);
  const started = Date.now();
  const replies = await Promise.all(Array.from({ length: clients }, () => request(service, 'POST', target, body)));
  const seconds = (Date.now() - started) / 1000;
  const peak = proc(service.pid).peak;
  const counts = {};
  for (const r of replies) {
    const key = r.status === 200 ? 'compared' : r.body ? `code ${r.body.error_code}` : `no answer (${r.error})`;
    counts[key] = (counts[key] || 0) + 1;
  }
  const ended = Date.now();
  const later = [];
  for (const wait of [20, Math.max(20, IDLE_SECONDS + 5)]) {
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, ended + wait * 1000 - Date.now())));
    later.push(proc(service.pid).rss);
  }
  return [
    `| ${clients} clients × ${(body.length / 1e6).toFixed(1)} MB (two 16 MP noise photos) at once | ${Object.entries(counts).map(([k, v]) => `${v} ${k}`).join(', ')} in ${seconds.toFixed(1)} s |`,
    `| service's memory before / peak / 20 s after / ${Math.max(20, IDLE_SECONDS + 5)} s after | ${(before.rss / 1024).toFixed(2)} / ${(peak / 1024).toFixed(2)} / ` +
      `${(later[0] / 1024).toFixed(2)} / ${(later[1] / 1024).toFixed(2)} GB |`,
  ];
}

async function main() {
  const pairs = await photos();
  const service = await start_service();
  await new Promise((resolve) => setTimeout(resolve, 3000)); // settled
  const idle = proc(service.pid);
  console.log(`# ${service.banner.replace(/^\S+ /, '')}`);
  console.log(`service ${SERVICE_DIR}, Node.js ${process.version}, ${os.cpus().length} cores, ` +
    `started in ${service.start_seconds.toFixed(1)} s, ${(idle.rss / 1024).toFixed(2)} GB resident idle\n`);
  try {
    const access = await token(service);
    const phases = { single, burst, load, bombs, uploads, storm };
    for (const name of ONLY) {
      if (!phases[name])
        continue;
      const rows = await phases[name](service, access, pairs);
      console.log(rows[0].startsWith('| one') || rows[0].startsWith('| photo') ? rows.join('\n') : ['| | |', '|---|---:|', ...rows].join('\n'));
      console.log();
    }
    if (ONLY.includes('memory'))
      console.log(`memory: ${(idle.rss / 1024).toFixed(2)} GB idle, ${(proc(service.pid).peak / 1024).toFixed(2)} GB peak over the run\n`);
  } finally {
    await service.stop();
  }
}

main().catch((error) => {
  console.error(`load: ${error.stack}`);
  process.exitCode = 1;
});

#!/usr/bin/env node
'use strict';
// bench/memory.js [--threads N] [--only idle,worst]: what one comparison
// thread costs, measured in this process's resident memory (/proc).
//   idle    the process alone, then with one thread loaded and warmed up:
//           with the backend's spare threads kept (as before) and ended,
//           with 1 and N wasm threads, and what the thread itself reports
//           (its wasm memory and its JS heap)
//   worst   the costliest photos the service accepts (16 MP: noise, every
//           format, several faces, landscape, portrait, turned by EXIF),
//           each pair in a fresh thread: the process's peak over the
//           comparison and what the thread holds after it
// Nothing is sent over the network.
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const sharp = require('sharp');

const samples = require('../src/model/samples');
const common = require('./common');

const { option } = common.options();
const THREADS = Number(option('threads', 4));
const ONLY = option('only', 'idle,worst').split(',');
const SCRIPT = path.join(__dirname, '..', 'src', 'pool', 'worker.js');
const MB = 1048576;

function status() {
  const text = fs.readFileSync('/proc/self/status', 'utf8');
  const kb = (field) => Number(text.match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
  return { rss: kb('VmRSS') * 1024, peak: kb('VmHWM') * 1024 };
}

function reset_peak() {
  fs.writeFileSync('/proc/self/clear_refs', '5');
}

const { sleep } = common;

// Resident memory once it has settled (freed pages take a moment).
async function settled() {
  if (global.gc)
    global.gc();
  await sleep(1500);
  return status().rss;
}

// A comparison thread as the pool starts one; resolves once it is ready.
function thread(data) {
  const worker = new Worker(SCRIPT, { workerData: { gray_against_colour: true, ...data } });
  const replies = new Map();
  let next = 1;
  return new Promise((resolve, reject) => {
    worker.on('message', (message) => {
      if (message.ready)
        resolve({
          held: message.held,
          compare: (photos) => new Promise((done) => {
            const id = next++;
            replies.set(id, done);
            worker.postMessage({ id, photos }, photos.map((p) => p.buffer));
          }),
          end: () => new Promise((done) => { worker.once('exit', done); worker.postMessage({ stop: true }); }),
        });
      else if (message.failed)
        reject(new Error(message.failed));
      else {
        replies.get(message.id)(message);
        replies.delete(message.id);
      }
    });
    worker.on('error', reject);
  });
}

async function idle() {
  const base = await settled();
  const rows = [`| the process alone (Node.js, sharp, the service's modules) | ${(base / MB).toFixed(0)} MB |`];
  const variants = [
    [`1 thread, ${THREADS} wasm threads, the backend's 8 spare threads kept (before)`, { threads: THREADS, keep_spare_threads: true }],
    [`1 thread, ${THREADS} wasm threads, spare threads ended (now)`, { threads: THREADS }],
    ['1 thread, 1 wasm thread (the backend without threads)', { threads: 1 }],
  ];
  for (const [label, data] of variants) {
    const before = await settled();
    const t = await thread(data);
    const cost = (await settled()) - before;
    rows.push(`| ${label} | ${(cost / MB).toFixed(0)} MB: wasm memory ${(t.held.wasm / MB).toFixed(0)} MB, ` +
      `its JS heap ${(t.held.heap / MB).toFixed(0)} MB, the rest ${((cost - t.held.wasm - t.held.heap) / MB).toFixed(0)} MB |`);
    await t.end();
  }
  rows.push(`| after they ended | ${((await settled()) / MB).toFixed(0)} MB |`);
  return ['| idle | resident |', '|---|---|', ...rows];
}

// Noise in blocks of BLOCK pixels (1: pure noise), WIDTH × HEIGHT, RGB.
function noise(width, height, block = 1) {
  const w = Math.ceil(width / block);
  const h = Math.ceil(height / block);
  const image = sharp(crypto.randomBytes(w * h * 3), { raw: { width: w, height: h, channels: 3 } });
  return block === 1 ? image : image.resize({ width, height, kernel: 'nearest' });
}

async function costly_photos() {
  const demo = (name) => fs.readFileSync(samples.photo_path(name));
  const group = async (width, height) => sharp(demo('sample1.jpg')).resize({ width, height, fit: 'fill' }).jpeg({ quality: 92 }).toBuffer();
  const flat = async (image) => sharp(await image.png().toBuffer());
  const square = await flat(noise(4000, 4000, 4));
  return [
    ['JPEG noise 4000 × 4000 (q 75)', await noise(4000, 4000).jpeg({ quality: 75 }).toBuffer()],
    ['PNG noise (4-pixel blocks) 4000 × 4000', await square.clone().png().toBuffer()],
    ['WebP noise (4-pixel blocks) 4000 × 4000', await square.clone().webp({ quality: 90 }).toBuffer()],
    ['GIF noise (4-pixel blocks) 4000 × 4000', await square.clone().gif().toBuffer()],
    ['AVIF noise (4-pixel blocks) 4000 × 4000', await square.clone().avif({ quality: 60, effort: 0 }).toBuffer()],
    ['JPEG noise 4898 × 3266 (landscape)', await noise(4898, 3266).jpeg({ quality: 75 }).toBuffer()],
    ['JPEG noise 3266 × 4898 (portrait)', await noise(3266, 4898).jpeg({ quality: 75 }).toBuffer()],
    ['JPEG noise 4000 × 4000, EXIF orientation 6', await noise(4000, 4000).jpeg({ quality: 75 }).withMetadata({ orientation: 6 }).toBuffer()],
    ['group photo 4898 × 3266 (several faces)', await group(4898, 3266)],
    ['group photo 3266 × 4898 (portrait, several faces)', await group(3266, 4898)],
  ];
}

async function worst() {
  const photos = await costly_photos();
  const face = photos.find(([name]) => name.startsWith('group photo 4898'))[1];
  const rows = [];
  let highest = 0;
  let idle_cost = 0;
  for (const [name, bytes] of photos) {
    // The face photo first, so that the second photo is looked at whole
    // (every turn, with and without the border) when it holds no face.
    const alone = await settled();
    const t = await thread({ threads: THREADS });
    const before = await settled();
    idle_cost = Math.max(idle_cost, before - alone);
    reset_peak();
    const started = Date.now();
    const reply = await t.compare([new Uint8Array(face), new Uint8Array(bytes)]);
    const seconds = (Date.now() - started) / 1000;
    const grew = status().peak - before;
    highest = Math.max(highest, grew);
    const outcome = reply.reply ? `score ${reply.reply.result.score}` : reply.refusal ? reply.refusal.message : 'failed';
    rows.push(`| ${name} | ${(bytes.length / MB).toFixed(1)} MB | ${seconds.toFixed(1)} s, ${outcome} | ` +
      `${(grew / MB).toFixed(0)} MB | ${(reply.memory / MB).toFixed(0)} MB |`);
    await t.end();
  }
  // A thread that has compared ordinary photos first (its heap grown and
  // cut up, yet below the bound at which the pool replaces it), then the
  // costliest pair.
  const demo = (name) => fs.readFileSync(samples.photo_path(name));
  const ordinary = [[demo('sample1.jpg'), demo('sample3.jpg')], [samples.cut('woman_sample1'), samples.cut('woman_sample3')],
    [face, demo('sample2.jpg')], [demo('sample4.jpg'), demo('sample5.jpg')], [demo('sample6.jpg'), face]];
  const t = await thread({ threads: THREADS });
  const before = await settled();
  reset_peak();
  const held = [];
  for (const pair of ordinary)
    held.push(((await t.compare(pair.map((b) => new Uint8Array(b)))).memory / MB).toFixed(0));
  const last = await t.compare([new Uint8Array(face), new Uint8Array(photos[5][1])]);
  const grew = status().peak - before;
  highest = Math.max(highest, grew);
  rows.push(`| after 5 ordinary pairs (holding ${held.join(', ')} MB after each), ${photos[5][0]} | | | ${(grew / MB).toFixed(0)} MB | ${(last.memory / MB).toFixed(0)} MB |`);
  await t.end();
  return ['| second photo (the first: group photo 4898 × 3266) | file | comparison | process peak over it | thread holds after |',
    '|---|---:|---|---:|---:|', ...rows, `| the costliest | | | ${(highest / MB).toFixed(0)} MB | |`,
    `| a thread at its worst: idle ${(idle_cost / MB).toFixed(0)} MB + the costliest growth | | | ${((idle_cost + highest) / MB).toFixed(0)} MB | |`];
}

async function main() {
  console.log(`# one comparison thread, Node.js ${process.version}\n`);
  if (ONLY.includes('idle'))
    console.log((await idle()).join('\n') + '\n');
  if (ONLY.includes('worst'))
    console.log((await worst()).join('\n') + '\n');
}

main().catch((error) => {
  console.error(`memory: ${error.stack}`);
  process.exitCode = 1;
});

#!/usr/bin/env node
'use strict';
// bench/profile.js [--service DIR]... [--runs N] [--rounds R] [--threads T]
//                  [--only pairs,hostile]: where a comparison's time goes.
// Each DIR (default: this service; give several to compare versions in one
// run) is measured in a process of its own, the DIRs taking turns for R
// rounds, each comparison run as a comparison thread runs it (T wasm
// threads, nets warm):
//   pairs    a 12 MP pair of whole sample photos (several faces each, scaled
//            to 4243 × 2829) and a crop pair: milliseconds per stage
//            (the body's shape, JSON and Base64 as the thread that
//            speaks HTTP does them, then decode and scaling, the nets,
//            the reply)
//   hostile  the costliest photos we can make, each against a face crop:
//            blank, noise, the largest accepted, many faces, every format,
//            landscape and portrait: milliseconds per comparison
// and the peak resident memory of each process over its whole run.
// Figures are medians over all runs; nothing leaves this machine.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const common = require('./common');

const args = process.argv.slice(2);
const { option, all } = common.options(args);
const services = all('service').map((dir) => path.resolve(dir));
const SERVICES = services.length ? services : [path.join(__dirname, '..')];
const RUNS = Number(option('runs', 5));
const ROUNDS = Number(option('rounds', 2));
const THREADS = Number(option('threads', 4));
const ONLY = option('only', 'pairs,hostile').split(',');

const here = path.join(__dirname, '..');
const sharp = require(path.join(here, 'node_modules', 'sharp'));
const samples = require('../src/model/samples');

const { median } = common;

// The inputs, made once and handed to every child as files.
async function make_inputs(dir) {
  const demo = (name) => fs.readFileSync(samples.photo_path(name));
  const twelve = (bytes) => sharp(bytes).resize({ width: 4243, height: 2829, fit: 'fill' }).jpeg({ quality: 90 }).toBuffer();
  const [a, b] = samples.PAIRS.same;
  const noise = (width, height) => {
    const data = Buffer.alloc(width * height * 3);
    let x = 12345;
    for (let i = 0; i < data.length; i++) {
      x = (x * 1103515245 + 12345) >>> 0;
      data[i] = x >>> 24;
    }
    return sharp(data, { raw: { width, height, channels: 3 } });
  };
  const blank = (width, height) => sharp({ create: { width, height, channels: 3, background: '#000' } });
  // Every sample photo side by side, twice over: about 30 faces in 16 MP.
  const tiles = await Promise.all([1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6].map((n) =>
    sharp(demo(`sample${n}.jpg`)).resize({ width: 1150, height: 1150, fit: 'fill' }).toBuffer()));
  const many = sharp({ create: { width: 4600, height: 3450, channels: 3, background: '#000' } })
    .composite(tiles.map((input, i) => ({ input, left: (i % 4) * 1150, top: Math.floor(i / 4) * 1150 })));
  const many_jpeg = await many.jpeg({ quality: 90 }).toBuffer();
  const inputs = {
    pairs: {
      '12 MP pair of whole sample photos (4243 × 2829)': [await twelve(demo('sample1.jpg')), await twelve(demo('sample3.jpg'))],
      'crop pair (about 500 × 550)': [samples.cut(a), samples.cut(b)],
    },
    hostile: {
      'blank PNG 4000 × 4000 (black)': await blank(4000, 4000).png({ compressionLevel: 9 }).toBuffer(),
      'blank PNG 2829 × 5655 (portrait)': await blank(2829, 5655).png({ compressionLevel: 9 }).toBuffer(),
      'noise PNG 4000 × 4000': await noise(4000, 4000).png({ compressionLevel: 1 }).toBuffer(),
      'noise JPEG 4898 × 3266 (the most pixels accepted)': await noise(4898, 3266).jpeg({ quality: 90 }).toBuffer(),
      'noise JPEG 3266 × 4898 (portrait)': await noise(3266, 4898).jpeg({ quality: 90 }).toBuffer(),
      'noise WebP 4000 × 4000': await noise(4000, 4000).webp({ quality: 90 }).toBuffer(),
      'noise GIF 4000 × 4000': await noise(4000, 4000).gif().toBuffer(),
      'noise AVIF 4000 × 4000': await noise(4000, 4000).avif({ quality: 60, effort: 0 }).toBuffer(),
      'one face filling a JPEG of 3600 × 4400': await sharp(samples.cut(b)).resize({ width: 3600, height: 4400, fit: 'fill' }).jpeg({ quality: 90 }).toBuffer(),
      'many faces JPEG 4600 × 3450 (12 sample photos)': many_jpeg,
      'many faces JPEG, portrait (turned 90°, no tag)': await sharp(many_jpeg).rotate(90).jpeg({ quality: 90 }).toBuffer(),
    },
    face: samples.cut(b),
  };
  const files = {};
  for (const group of ['pairs', 'hostile'])
    for (const [name, photos] of Object.entries(inputs[group]))
      files[`${group}/${name}`] = (Array.isArray(photos) ? photos : [photos, inputs.face]).map((bytes, i) => {
        const file = path.join(dir, `${Object.keys(files).length}-${i}.bin`);
        fs.writeFileSync(file, bytes);
        return file;
      });
  return files;
}

// In a child: the comparisons of FILES with the service in DIR.
async function child(dir, list) {
  // DIR may hold the service of an earlier revision, whose sources lay in
  // one folder.
  const source = (folder, name) => {
    const file = path.join(dir, 'src', folder, `${name}.js`);
    return fs.existsSync(file) ? file : path.join(dir, 'src', `${name}.js`);
  };
  const faces = require(source('model', 'faces'));
  const stages = require(source('model', 'stages'));
  const { compare } = require(source('model', 'compare'));
  // The body's shape, checked as it arrives, where the service has that.
  const shape_file = source('http', 'body_shape');
  const { BodyShape } = fs.existsSync(shape_file) ? require(shape_file) : {};
  await faces.load(THREADS);
  await faces.warm_up();
  const files = JSON.parse(fs.readFileSync(list, 'utf8'));
  const out = {};
  for (const [name, pair] of Object.entries(files)) {
    if (!ONLY.includes(name.split('/')[0]))
      continue;
    const bytes = pair.map((f) => fs.readFileSync(f));
    // The body as the program sends it, and as the HTTP thread reads it.
    const body = Buffer.from(JSON.stringify(bytes.map((b) => ({
      image: (b.toString('base64').match(/.{1,76}/g) || []).join('\n') + '\n', image_type: 'BASE64',
    })), null, '\t'));
    // Decoding alone and with the scaling, one photo after the other,
    // outside the comparison: the split of the decoding stage.
    const libvips = async (photo, scaled) => {
      const started = performance.now();
      let pipeline = sharp(photo, { limitInputPixels: false }).rotate();
      if (scaled)
        pipeline = pipeline.resize({ width: 2560, height: 2560, fit: 'inside', withoutEnlargement: true });
      await pipeline.removeAlpha().toColourspace('srgb').raw().toBuffer().catch(() => {});
      return performance.now() - started;
    };
    const runs = [];
    // A hostile photo costs seconds: two runs of it, no warm-up.
    const hostile = name.startsWith('hostile/');
    for (let i = hostile ? 1 : 0; i <= (hostile ? Math.min(RUNS, 2) : RUNS); i++) {
      const t = {};
      let started = performance.now();
      if (BodyShape) {
        const shape = new BodyShape();
        for (let at = 0; at < body.length; at += 64 << 10)
          shape.feed(body.subarray(at, at + (64 << 10)));
        if (shape.end() !== 'ok')
          throw new Error('the body is not of the shape the service takes');
        t['body shape, as it arrives'] = performance.now() - started;
      }
      started = performance.now();
      const value = JSON.parse(body.toString('utf8'));
      t.JSON = performance.now() - started;
      started = performance.now();
      const photos = value.map((item) => {
        const text = item.image.replace(/\r?\n/g, '');
        if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text))
          throw new Error('not Base64');
        const buffer = Buffer.allocUnsafeSlow(Buffer.byteLength(text, 'base64'));
        return new Uint8Array(buffer.buffer, 0, buffer.write(text, 'base64'));
      });
      t.Base64 = performance.now() - started;
      stages.record();
      started = performance.now();
      const outcome = await compare(photos);
      const compared = performance.now() - started;
      Object.assign(t, stages.take());
      started = performance.now();
      const reply = JSON.stringify(outcome.reply || outcome.refusal);
      t['reply JSON'] = performance.now() - started;
      const named = Object.values(t).reduce((a, b) => a + b, 0) - t.JSON - t.Base64 - t['reply JSON'] -
        (t['body shape, as it arrives'] || 0);
      t['the rest of compare()'] = compared - named;
      if (!hostile) {
        let alone = 0;
        let scaled = 0;
        for (const photo of bytes) {
          alone += await libvips(photo, false);
          scaled += await libvips(photo, true);
        }
        t['(decoding alone, the photos one after the other)'] = alone;
        t['(decoding and scaling, one after the other)'] = scaled;
      }
      t.total = compared + t.JSON + t.Base64 + t['reply JSON'] + (t['body shape, as it arrives'] || 0);
      if (i > 0) // the first warms up
        runs.push(t);
      out[name] = { runs, answer: outcome.reply ? `score ${outcome.reply.result.score}, faces ${outcome.reply.result.faces.map((f) => f.faces_found).join('+')}` : `refused: ${JSON.parse(reply).message}` };
    }
  }
  faces.unload();
  const peak = Number(fs.readFileSync('/proc/self/status', 'utf8').match(/^VmHWM:\s+(\d+)/m)[1]) / 1024;
  process.stdout.write(JSON.stringify({ out, peak }));
}

async function main() {
  const work = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'face-profile-'));
  try {
    const list = path.join(work, 'files.json');
    fs.writeFileSync(list, JSON.stringify(await make_inputs(work)));
    const results = SERVICES.map(() => ({}));
    const peaks = [];
    for (let round = 0; round < ROUNDS; round++)
      SERVICES.forEach((dir, s) => {
        const text = execFileSync(process.execPath, [__filename, '--child', dir, list, ...args],
          { maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'inherit'], timeout: 1800e3 });
        const { out, peak } = JSON.parse(text);
        peaks[s] = Math.max(peaks[s] || 0, peak);
        for (const [name, { runs, answer }] of Object.entries(out)) {
          results[s][name] = results[s][name] || { runs: [], answer };
          results[s][name].runs.push(...runs);
        }
      });
    console.log(`Node.js ${process.version}, ${THREADS} wasm threads, ${RUNS} runs × ${ROUNDS} rounds; medians, ms\n`);
    const head = `| | ${SERVICES.map((d) => path.relative(process.cwd(), d) || '.').join(' | ')} |`;
    const rule = `|---|${SERVICES.map(() => '---:').join('|')}|`;
    const names = Object.keys(results[0]);
    for (const name of names.filter((n) => n.startsWith('pairs/'))) {
      console.log(`${name.slice(6)}\n\n${head}\n${rule}`);
      const keys = [...new Set(results.flatMap((r) => r[name].runs.flatMap(Object.keys)))];
      for (const key of keys)
        console.log(`| ${key} | ${results.map((r) => median(r[name].runs.map((t) => t[key] || 0)).toFixed(1)).join(' | ')} |`);
      console.log(`| answer | ${results.map((r) => r[name].answer).join(' | ')} |\n`);
    }
    const hostile = names.filter((n) => n.startsWith('hostile/'));
    if (hostile.length) {
      console.log(`hostile photos, each against a face crop: ms (of which decoding, tensors of the whole picture made and turned, detection): answer\n\n${head}\n${rule}`);
      for (const name of hostile)
        console.log(`| ${name.slice(8)} | ${results.map((r) => {
          const m = (key) => median(r[name].runs.map((t) => t[key] || 0)).toFixed(0);
          const whole = median(r[name].runs.map((t) => (t.tensor || 0) + (t['turns and borders'] || 0))).toFixed(0);
          return `${m('total')} (decoding ${m('decode and scale')}, whole-picture tensors ${whole}, detection ${m('detection')}): ${r[name].answer}`;
        }).join(' | ')} |`);
    }
    console.log(`\npeak resident memory of the process, MB: ${peaks.map((p) => p.toFixed(0)).join(' | ')}`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

if (args[0] === '--child')
  child(args[1], args[2]).catch((error) => {
    console.error(`profile: ${error.stack}`);
    process.exitCode = 1;
  });
else
  main().catch((error) => {
    console.error(`profile: ${error.stack}`);
    process.exitCode = 1;
  });

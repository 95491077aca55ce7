#!/usr/bin/env node
'use strict';
// bench/cores.js [--setups defaults,three] [--old DIR] [--cpus 0-14]
//                [--clients 1,4,8,20,64] [--photos crop,mp2,mp12]
//                [--seconds S] [--warm S] [--rounds R]:
// what one instance at its defaults makes of the cores, against the same
// cores given to three instances, in one run. Setups:
//   defaults  this service at its defaults, on the cores CPUS (taskset)
//   three     three instances of this service, each pinned to a third of
//             CPUS with a comparison thread of one wasm thread per core
//             of its third, as bench/balancer.py runs them
//   old       the service in DIR (another revision) at its defaults, on CPUS
// and any of them with settings of its own: defaults+FACE_SERVICE_THREADS=1.
// For each kind of pair every setup is started; then for each number of
// clients, R rounds (2) of each setup in turn (so that what else runs on
// the machine weighs on all alike, the others idle meanwhile): each
// client, on a connection kept open (the clients dealt out over the
// instances), posts the pair again and again for S seconds (10) after W
// seconds of warm-up (4); only answers with a score within the window
// count. Each row gives the
// comparisons a second, the median answer's seconds, the cores the
// instances kept busy, the peak resident memory of the instances'
// process trees together, and the load average of the machine. Every
// request goes to 127.0.0.1 and the run ends by itself.
const https = require('node:https');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const sharp = require('sharp');

const samples = require('../src/model/samples');
const { match_body, MATCH } = require('../test/helpers');
const common = require('./common');
const { median, proc, reset_peak, request, token } = common;

const { option } = common.options();
const SETUPS = option('setups', 'defaults,three').split(',');
const OLD = option('old') && path.resolve(option('old'));
const CLIENTS = option('clients', '1,4,8,20,64').split(',').map(Number);
const PHOTOS = option('photos', 'crop,mp2,mp12').split(',');
const SECONDS = Number(option('seconds', 10));
const WARM = Number(option('warm', 4));
const ROUNDS = Number(option('rounds', 2));

// "0-4,7" as a list of cores.
function cpu_list(text) {
  return text.split(',').flatMap((part) => {
    const [a, b = a] = part.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
}

const ALL = option('cpus') ? cpu_list(option('cpus')) : Array.from({ length: os.availableParallelism() }, (_, i) => i);
const pinned = (cpus) => ['taskset', '-c', cpus.join(',')];

const HERE = path.join(__dirname, '..');
const SETUP = {
  defaults: () => [{ dir: HERE, prefix: pinned(ALL), env: {} }],
  old: () => [{ dir: OLD, prefix: pinned(ALL), env: {} }],
  three: () => {
    const size = Math.floor(ALL.length / 3);
    return [0, 1, 2].map((i) => ({
      dir: HERE, prefix: pinned(ALL.slice(i * size, (i + 1) * size)),
      env: { FACE_SERVICE_WORKERS: String(size), FACE_SERVICE_THREADS: '1' },
    }));
  },
};

async function pairs() {
  const demo = (name) => fs.readFileSync(samples.photo_path(name));
  const twelve = (bytes) => sharp(bytes).resize({ width: 4240, height: 2830, fit: 'fill' }).jpeg({ quality: 90 }).toBuffer();
  const [a, b] = samples.PAIRS.same;
  return {
    crop: { label: 'crop pair (about 500 × 550)', photos: [samples.cut(a), samples.cut(b)] },
    mp2: { label: '2.5 MP pair (1920 × 1280)', photos: [demo('sample1.jpg'), demo('sample3.jpg')] },
    mp12: { label: '12 MP pair (4240 × 2830)', photos: [await twelve(demo('sample1.jpg')), await twelve(demo('sample3.jpg'))] },
  };
}

// CLIENTS clients on INSTANCES ({ service, target }) for the warm-up and
// the window: { rate, seconds (median answer), other (answers without a
// score in the window), cores, peak (MB), load }.
async function measure(instances, clients, body) {
  const started = Date.now();
  const from = started + WARM * 1000;
  const to = from + SECONDS * 1000;
  const answers = [];
  let other = 0;
  let before = null;
  let cpu = null;
  const agents = [];
  // At the window's end the clients' connections close, their answers
  // unawaited: with 64 clients on two cores the last would come 30 s on.
  const ended = common.sleep(to - started + 100).then(() => agents.forEach((agent) => agent.destroy()));
  const client = async (n) => {
    const { service, target } = instances[n % instances.length];
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    agents.push(agent);
    try {
      while (Date.now() < to) {
        const reply = await request(service, 'POST', target, body, { agent });
        const ended = Date.now();
        if (ended < from || ended > to)
          continue;
        if (reply.status === 200 && reply.body && reply.body.result)
          answers.push(reply.ms / 1000);
        else
          other++;
      }
    } finally {
      agent.destroy();
    }
  };
  const window = (async () => {
    await common.sleep(from - Date.now());
    for (const { service } of instances)
      reset_peak(service.pid);
    before = instances.map(({ service }) => proc(service.pid).cpu);
    await common.sleep(to - Date.now());
    cpu = instances.map(({ service }, i) => proc(service.pid).cpu - before[i]);
  })();
  await Promise.all([window, ended, ...Array.from({ length: clients }, (_, n) => client(n))]);
  const after = instances.map(({ service }) => proc(service.pid));
  return {
    rate: answers.length / SECONDS,
    seconds: answers.length ? median(answers) : NaN,
    other,
    cores: cpu.reduce((sum, c) => sum + c, 0) / SECONDS,
    peak: after.reduce((sum, p) => sum + p.peak, 0),
    load: os.loadavg()[0],
  };
}

async function main() {
  if (SETUPS.includes('old') && !OLD)
    throw new Error('the old setup needs --old DIR');
  const kinds = await pairs();
  console.log(`${ALL.length} cores (${ALL[0]}-${ALL[ALL.length - 1]}) of ${os.cpus().length}, Node.js ${process.version}; ` +
    `${SECONDS} s measured after ${WARM} s for each number of clients; load average before: ${os.loadavg()[0].toFixed(1)}\n`);
  const results = {}; // kind -> setup -> clients -> [row, ...]
  for (const kind of PHOTOS) {
    const body = Buffer.from(match_body(...kinds[kind].photos));
    results[kind] = {};
    // Every setup runs for the whole kind, idle while another is measured,
    // so that the rounds alternate for each number of clients.
    const running = [];
    try {
      for (const setup of SETUPS) {
        const [base, ...assignments] = setup.split('+');
        const extra = Object.fromEntries(assignments.map((a) => a.split('=')));
        const specs = SETUP[base]().map((spec) => ({ ...spec, env: { ...spec.env, ...extra } }));
        const services = await Promise.all(specs.map((spec) => common.start_service(spec)));
        running.push(...services);
        const instances = await Promise.all(services.map(async (service) => ({
          service, target: `${MATCH}?access_token=${await token(service)}`,
        })));
        const banner = services[0].banner.replace(/^face-service: listening on \S+ /, '').split(';')[0];
        running[setup] = { instances, name: `${setup} (${specs.length} × ${banner})` };
      }
      for (const clients of CLIENTS)
        for (let round = 0; round < ROUNDS; round++)
          for (const setup of SETUPS) {
            const row = await measure(running[setup].instances, clients, body);
            ((results[kind][setup] = results[kind][setup] || {})[clients] = results[kind][setup][clients] || []).push(row);
            console.log(`${kind}, ${clients} clients, round ${round + 1}, ${running[setup].name}: ` +
              `${row.rate.toFixed(2)}/s, median ${row.seconds.toFixed(3)} s, ${row.cores.toFixed(1)} cores busy, ` +
              `peak ${(row.peak / 1024).toFixed(2)} GB, ${row.other} other answers, load average ${row.load.toFixed(1)}`);
          }
    } finally {
      await Promise.all(running.map((service) => service.stop()));
    }
  }
  // The table: each figure as round 1 / round 2.
  const both = (rows, f) => rows.map(f).join(' / ');
  const [first, second] = SETUPS;
  console.log(`\n| pair | clients | ${SETUPS.map((s) => `${s}: a second; median s; GB`).join(' | ')} | ${second ? `${first} / ${second}` : ''} | load average |`);
  console.log(`|---|---:|${SETUPS.map(() => '---:').join('|')}|---:|---:|`);
  for (const kind of PHOTOS)
    for (const clients of CLIENTS) {
      const cells = SETUPS.map((s) => {
        const rows = results[kind][s][clients];
        return `${both(rows, (r) => r.rate.toFixed(2))}; ${both(rows, (r) => r.seconds.toFixed(3))}; ${both(rows, (r) => (r.peak / 1024).toFixed(2))}`;
      });
      const ratio = second ? median(results[kind][first][clients].map((r) => r.rate)) / median(results[kind][second][clients].map((r) => r.rate)) : NaN;
      const loads = SETUPS.flatMap((s) => results[kind][s][clients].map((r) => r.load));
      console.log(`| ${kinds[kind].label} | ${clients} | ${cells.join(' | ')} | ${second ? ratio.toFixed(2) : ''} | ` +
        `${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)} |`);
    }
}

main().catch((error) => {
  console.error(`cores: ${error.stack}`);
  process.exitCode = 1;
});

'use strict';
// The plan of threads: which wasm threads a comparison gets for a given
// load, as tables; then the pool following it, with scripted threads.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const plan = require('../src/pool/plan');
const { Pool } = require('../src/pool/pool');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

test('the plan follows the cores, and the wasm threads given fix every thread', () => {
  const cases = [
    // cores, FACE_SERVICE_THREADS, wide, narrow
    [15, undefined, 8, 1],
    [64, undefined, 8, 1],
    [8, undefined, 8, 1],
    [4, undefined, 4, 1],
    [2, undefined, 2, 1],
    [1, undefined, 1, 1],
    [15, 4, 4, 4],
    [15, 1, 1, 1],
    [2, 12, 12, 12],
  ];
  for (const [cores, threads, wide, narrow] of cases)
    assert.deepEqual(plan.plan_of(cores, threads), { wide, narrow, cores }, `${cores} cores, threads ${threads}`);
});

test('a thread started is wide while none is, else narrow', () => {
  const cases = [
    // cores, threads, widths serving or starting, width of the next
    [15, undefined, [], 8],
    [15, undefined, [8], 1],
    [15, undefined, [8, 1, 1], 1],
    [15, undefined, [1, 1], 8], // the wide one ended: its replacement is wide
    [2, undefined, [2], 1],
    [1, undefined, [1], 1],
    [15, 4, [], 4],
    [15, 4, [4, 4], 4],
  ];
  for (const [cores, threads, widths, next] of cases)
    assert.equal(plan.next_width(plan.plan_of(cores, threads), widths), next, `${cores} cores, ${threads}, [${widths}]`);
});

test('a comparison goes to the widest idle thread the idle cores hold, else to a single one, else waits', () => {
  const cases = [
    // cores, threads, idle widths (the last finished last), wasm threads busy, cores others keep busy, index picked (-1: it waits)
    [15, undefined, [8], 0, 0, 0],                // a lone caller: the wide thread
    [15, undefined, [1, 8, 1], 0, 0, 1],
    [15, undefined, [1, 8, 1], 0, 0.4, 1],        // the clients and the odd process beside it
    [15, undefined, [8, 1, 1], 7, 0, 0],          // seven single ones busy: eight cores idle
    [15, undefined, [8, 1, 1], 8, 0, 2],          // seven idle: the wide one would crowd them; the warmest single one
    [15, undefined, [8, 1, 1], 0, 8, 2],          // likewise when other processes keep the cores busy
    [15, undefined, [8], 8, 0, -1],               // under load the wide one waits for idle cores
    [15, undefined, [8], 15, 0, -1],
    [15, undefined, [8], 1, 10, -1],
    [15, undefined, [8], 0, 10, 0],               // nothing of the pool's runs: the wide one rather than a wait
    [15, undefined, [1, 1, 1], 8, 0, 2],
    [15, undefined, [1, 1, 1], 15, 0, 2],         // a single one takes it however busy the cores
    [15, undefined, [1, 1, 1], 0, 30, 2],
    [2, undefined, [2, 1], 0, 0, 0],
    [2, undefined, [2, 1], 1, 0, 1],
    [2, undefined, [2], 1, 0, -1],
    [1, undefined, [1], 1, 0, 0],
    [15, 4, [4, 4, 4], 0, 0, 2],                  // one width: the thread that finished last, as before
    [15, 4, [4, 4, 4], 16, 0, 2],
    [15, 4, [4, 4, 4], 0, 20, 2],
  ];
  for (const [cores, threads, idle, busy, others, picked] of cases)
    assert.equal(plan.pick(plan.plan_of(cores, threads), idle, busy, others), picked,
      `${cores} cores, ${threads}, [${idle}], ${busy} busy, ${others} others`);
});

test('the last wide thread outlasts its idle time while narrow ones could end instead', () => {
  const cases = [
    // cores, threads, width, the others' widths, may end
    [15, undefined, 8, [1, 1], false],
    [15, undefined, 8, [], false],
    [15, undefined, 1, [8], true],
    [15, undefined, 1, [1], true],
    [1, undefined, 1, [1], true],
    [15, 4, 4, [4], true],
  ];
  for (const [cores, threads, width, others, may] of cases)
    assert.equal(plan.may_retire(plan.plan_of(cores, threads), width, others), may, `${cores} cores, ${threads}, ${width}, [${others}]`);
});

const order = (o) => [new TextEncoder().encode(JSON.stringify(o)), new Uint8Array(1)];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function plan_pool(options) {
  // Other processes keep no core busy here, whatever the machine runs.
  const others = { start() {}, stop() {}, busy: () => 0 };
  const pool = new Pool({ max_waiting: 10, script: SCRIPT, cores: 8, others, ...options });
  await pool.start();
  return pool;
}

test('the pool: a lone caller gets the wide thread, callers beside it single-threaded ones; the wide one stays', async () => {
  const pool = await plan_pool({ workers: 4, min_workers: 1, idle_seconds: 1 });
  try {
    const run = (o) => pool.reserve().run(order(o)).then((m) => m.reply);
    const lone = await run({ tag: 'lone' });
    assert.equal(lone.threads, 8);
    const crowd = await Promise.all([0, 1, 2, 3].map((tag) => run({ tag, wait: 300 })));
    assert.deepEqual(crowd.map((r) => r.threads).sort(), [1, 1, 1, 8]);
    assert.equal(new Set(crowd.map((r) => r.thread)).size, 4);
    // Alone again: the wide thread, though a single one finished later.
    assert.equal((await run({ tag: 'alone again' })).thread, lone.thread);
    // The single threads end once idle; the wide one, the least, stays.
    for (let i = 0; i < 50 && pool.stats().workers > 1; i++)
      await sleep(100);
    assert.equal(pool.stats().workers, 1);
    assert.equal((await run({ tag: 'after' })).thread, lone.thread);
  } finally {
    await pool.close();
  }
});

test('the pool: under load the wide thread waits for idle cores, and comparisons go to single ones', async () => {
  const pool = await plan_pool({ workers: 3, min_workers: 3 });
  try {
    const run = (o) => pool.reserve().run(order(o)).then((m) => m.reply);
    const first = [run({ tag: 'wide', wait: 50 }), run({ tag: 'a', wait: 400 }), run({ tag: 'b', wait: 400 })];
    assert.equal((await first[0]).threads, 8);
    // The wide thread is idle, two cores of eight busy: the next waits
    // for a single thread.
    const waited = Date.now();
    const next = await run({ tag: 'next' });
    assert.equal(next.threads, 1);
    assert.ok(Date.now() - waited >= 250, `took ${Date.now() - waited} ms`);
    await Promise.all(first);
    assert.equal((await run({ tag: 'alone' })).threads, 8);
  } finally {
    await pool.close();
  }
});

test('the pool: with more kept than one, the wide thread outlasts the single ones, and when it ends its replacement is wide', async () => {
  const pool = await plan_pool({ workers: 3, min_workers: 2, idle_seconds: 1, retire_bytes: 1000 });
  try {
    const run = (o) => pool.reserve().run(order(o)).then((m) => m.reply);
    const both = await Promise.all([0, 1, 2].map((tag) => run({ tag, wait: 200 })));
    assert.deepEqual(both.map((r) => r.threads).sort(), [1, 1, 8]);
    const wide = both.find((r) => r.threads === 8);
    for (let i = 0; i < 50 && pool.stats().workers > 2; i++)
      await sleep(100);
    await sleep(200);
    assert.equal(pool.stats().workers, 2);
    // The one that ended for idleness was single: the wide one serves.
    const grown = await run({ tag: 'grown', memory: 1001 });
    assert.equal(grown.thread, wide.thread);
    for (let i = 0; i < 50 && pool.warm() < 2; i++)
      await sleep(20);
    const fresh = await run({ tag: 'fresh' });
    assert.notEqual(fresh.thread, wide.thread);
    assert.equal(fresh.threads, 8);
    assert.equal(fresh.ran, 1);
  } finally {
    await pool.close();
  }
});

test('the pool: with the wasm threads given, every thread has that many', async () => {
  const pool = await plan_pool({ workers: 3, min_workers: 1, threads: 2 });
  try {
    const replies = await Promise.all([0, 1, 2].map((tag) => pool.reserve().run(order({ tag, wait: 200 }))));
    assert.deepEqual(replies.map((m) => m.reply.threads), [2, 2, 2]);
  } finally {
    await pool.close();
  }
});

test('the cores other processes keep busy: the allowed cores of /proc/stat, less this process\'s own time', () => {
  const { Others, allowed, busy_seconds } = require('../src/pool/others');
  assert.deepEqual([...allowed('Name:\tnode\nCpus_allowed_list:\t0-2,5,7-8\n')], [0, 1, 2, 5, 7, 8]);
  assert.equal(allowed('Name:\tnode\n'), null);
  // user nice system idle iowait irq softirq steal, in hundredths of a second
  const stat = (rows) => `cpu  1 2 3 4 5 6 7 8\n${rows.map((r, i) => `cpu${i} ${r.join(' ')} 0 0`).join('\n')}\nintr 1 2 3\n`;
  const at_0 = stat([[100, 0, 0, 900, 50, 0, 0, 0], [0, 0, 0, 1000, 0, 0, 0, 0], [500, 0, 0, 500, 0, 0, 0, 0]]);
  assert.equal(busy_seconds(at_0, null), 6);
  assert.equal(busy_seconds(at_0, new Set([0, 1])), 1);
  const cases = [
    // cores allowed, busy hundredths added per core over 2 s, own CPU seconds meanwhile, cores others kept busy
    ['0-2', [200, 0, 0], 0, 1],
    ['0-2', [200, 200, 200], 2, 2],
    ['0-1', [200, 200, 200], 0, 2],             // core 2 is not this process's
    ['0-2', [100, 0, 0], 3, 0],                 // never below 0: its own time sampled a moment later
  ];
  for (const [list, added, own, expected] of cases) {
    let now = at_0;
    let own_seconds = 10;
    const others = new Others({
      read: (file) => (file === '/proc/self/status' ? `Cpus_allowed_list:\t${list}\n` : now),
      own: () => own_seconds,
    });
    assert.equal(others.busy(), 0);
    others.sample(1000);
    assert.equal(others.busy(), 0, 'one sample says nothing yet');
    now = stat([[100 + added[0], 0, 0, 900, 50, 0, 0, 0], [added[1], 0, 0, 1000, 0, 0, 0, 0], [500 + added[2], 0, 0, 500, 0, 0, 0, 0]]);
    own_seconds += own;
    others.sample(3000);
    assert.equal(others.busy(), expected, `${list}, ${added}, own ${own}`);
  }
  // Without /proc, nothing is known: no core counted busy.
  const blind = new Others({ read: () => { throw new Error('ENOENT'); } });
  blind.sample(0);
  blind.sample(1000);
  assert.equal(blind.busy(), 0);
});

'use strict';
// The pool's scheduling, with scripted threads instead of the nets.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { Pool, Gone, TimeLimit } = require('../src/pool/pool');
const { start, request, token, match_body, MATCH } = require('./helpers');
const samples = require('../src/model/samples');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

async function pool_of(workers, max_waiting) {
  const logged = [];
  const pool = new Pool({ workers, threads: 1, max_waiting, script: SCRIPT, log: (line) => logged.push(line) });
  await pool.start();
  pool.logged = logged;
  return pool;
}

const order = (o) => [new TextEncoder().encode(JSON.stringify(o)), new Uint8Array(1)];

test('with one thread, jobs run one at a time in arrival order, and a failure does not stop the next', async () => {
  const pool = await pool_of(1, 10);
  const ended = [];
  const jobs = [{ tag: 'a', wait: 30 }, { tag: 'b', fail: true }, { tag: 'c', wait: 5 }, { tag: 'd' }].map((o) =>
    pool.reserve().run(order(o)).then((m) => { ended.push(o.tag); return m; }));
  const results = await Promise.all(jobs);
  assert.deepEqual(ended, ['a', 'b', 'c', 'd']);
  assert.equal(results[1].internal, 'failed on purpose');
  assert.deepEqual(results.filter((r) => r.reply).map((r) => r.reply.tag), ['a', 'c', 'd']);
  assert.deepEqual(pool.stats(), { taken: 0, waiting: 0, running: 0, workers: 1 });
  await pool.close();
});

test('jobs spread over the threads and run side by side', async () => {
  const pool = await pool_of(3, 0);
  const replies = await Promise.all([0, 1, 2].map((i) => pool.reserve().run(order({ tag: i, wait: 50 }))));
  assert.equal(new Set(replies.map((r) => r.reply.thread)).size, 3);
  await pool.close();
});

test('slots run out at threads plus waiting, are refused at once past that, and come back', async () => {
  const pool = await pool_of(2, 3);
  const slots = Array.from({ length: 5 }, () => pool.reserve());
  assert.ok(slots.every((s) => s !== null));
  assert.equal(pool.reserve(), null);
  // A request that ends before comparing (a bad body) gives its slot back,
  // once however often it says so.
  slots[4].release();
  slots[4].release();
  assert.equal(pool.stats().taken, 4);
  const again = pool.reserve();
  assert.notEqual(again, null);
  assert.equal(pool.reserve(), null);
  await Promise.all([...slots.slice(0, 4), again].map((s, i) => s.run(order({ tag: i }))));
  assert.equal(pool.stats().taken, 0);
  await pool.close();
});

test('a job whose client has gone is dropped if it has not started, and finishes if it has', async () => {
  const pool = await pool_of(1, 5);
  const running = pool.reserve();
  const first = running.run(order({ tag: 'running', wait: 80 }));
  const waiting = pool.reserve();
  const second = waiting.run(order({ tag: 'waiting' }));
  const reading = pool.reserve(); // still reading its body
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(waiting.cancel(), true);
  await assert.rejects(second, Gone);
  assert.equal(reading.cancel(), true);
  assert.equal(running.cancel(), false);
  assert.equal((await first).reply.tag, 'running');
  assert.deepEqual(pool.stats(), { taken: 0, waiting: 0, running: 0, workers: 1 });
  await pool.close();
});

test('a thread that dies fails its job only, and is replaced', async () => {
  const pool = await pool_of(1, 2);
  const crashed = pool.reserve().run(order({ crash: true }));
  const next = pool.reserve().run(order({ tag: 'after' }));
  await assert.rejects(crashed, /ended during the comparison/);
  assert.equal((await next).reply.tag, 'after');
  assert.match(pool.logged.join('\n'), /comparison thread failed: Error: crashed on purpose/);
  assert.equal(pool.stats().workers, 1);
  await pool.close();
});

test('a thread that ends before it is ready fails the start instead of leaving it waiting', async () => {
  const pool = new Pool({ workers: 2, threads: 1, max_waiting: 0, script: SCRIPT, script_data: { end_at_start: true } });
  await assert.rejects(pool.start(), /a comparison thread ended while starting \(exit code 0\)/);
  assert.equal(pool.stats().workers, 0);
});

test('closing refuses new jobs, lets queued and running ones finish, and ends every thread', async () => {
  const pool = await pool_of(2, 4);
  const jobs = [0, 1, 2, 3].map((i) => pool.reserve().run(order({ tag: i, wait: 40 })));
  const reading = pool.reserve();
  const closed = pool.close();
  assert.equal(pool.reserve(), null);
  assert.deepEqual((await Promise.all(jobs)).map((r) => r.reply.tag), [0, 1, 2, 3]);
  await closed;
  assert.equal(pool.stats().workers, 0);
  // A body that finished arriving after the threads stopped.
  await assert.rejects(reading.run(order({})), Gone);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// An elastic pool of scripted threads: OPTIONS as the Pool takes them.
async function elastic(options, script_data = {}) {
  const logged = [];
  const pool = new Pool({ threads: 1, max_waiting: 10, script: SCRIPT, script_data, log: (line) => logged.push(line), ...options });
  await pool.start();
  pool.logged = logged;
  return pool;
}

test('a thread that has grown past the bound is replaced after its comparison; one below it is kept', async () => {
  const pool = await elastic({ workers: 1, min_workers: 1, retire_bytes: 1000 });
  const run = (o) => pool.reserve().run(order(o));
  const kept = await run({ tag: 'small', memory: 1000 });
  const again = await run({ tag: 'again', memory: 10 });
  assert.equal(again.reply.thread, kept.reply.thread);
  assert.equal(again.reply.ran, 2);
  const grown = await run({ tag: 'grown', memory: 1001 });
  assert.equal(grown.reply.thread, kept.reply.thread);
  // The next comparison runs on a fresh thread, started in its place.
  const fresh = await run({ tag: 'fresh' });
  assert.notEqual(fresh.reply.thread, kept.reply.thread);
  assert.equal(fresh.reply.ran, 1);
  assert.match(pool.logged.join('\n'), /holds 0 MB after a comparison: replaced/);
  await sleep(50);
  assert.equal(pool.stats().workers, 1);
  await pool.close();
  assert.equal(pool.stats().workers, 0);
});

test('start resolves once the least threads are ready, and a comparison then runs without waiting for a load', async () => {
  const begun = Date.now();
  const pool = await elastic({ workers: 4, min_workers: 2 }, { start_ms: 300 });
  assert.ok(Date.now() - begun >= 300);
  assert.deepEqual(pool.stats(), { taken: 0, waiting: 0, running: 0, workers: 2 });
  const asked = Date.now();
  const replies = await Promise.all([0, 1].map((i) => pool.reserve().run(order({ tag: i }))));
  assert.ok(Date.now() - asked < 250, `took ${Date.now() - asked} ms`);
  assert.equal(new Set(replies.map((r) => r.reply.thread)).size, 2);
  await pool.close();
});

test('comparisons that wait add threads up to the most; each takes work once ready', async () => {
  const pool = await elastic({ workers: 3, min_workers: 1, idle_seconds: 60 }, { start_ms: 150 });
  const jobs = Array.from({ length: 6 }, (_, i) => pool.reserve().run(order({ tag: i, wait: 300 })));
  await sleep(20);
  assert.equal(pool.stats().workers, 3); // one ready, two starting, never more
  assert.equal(pool.stats().running, 1);
  const replies = await Promise.all(jobs);
  assert.equal(new Set(replies.map((r) => r.reply.thread)).size, 3);
  // The first ran on the ready thread at once; nothing waited behind a
  // thread that was still loading when a ready one was free.
  assert.equal(replies[0].reply.ran, 1);
  assert.equal(pool.stats().workers, 3);
  await pool.close();
});

test('threads idle for the idle time end, down to the least, and the pool grows again', async () => {
  const pool = await elastic({ workers: 3, min_workers: 1, idle_seconds: 1 });
  // Closed whatever fails: its threads would otherwise hold the process.
  try {
    const burst = () => Promise.all(Array.from({ length: 3 }, (_, i) => pool.reserve().run(order({ tag: i, wait: 150 }))));
    await burst();
    assert.equal(pool.stats().workers, 3);
    await sleep(100);
    assert.equal(pool.stats().workers, 3); // not idle long enough yet
    for (let waited = 0; pool.stats().workers > 1 && waited < 10e3; waited += 50)
      await sleep(50);
    assert.equal(pool.stats().workers, 1);
    await sleep(1500);
    assert.equal(pool.stats().workers, 1); // never below the least
    const replies = await burst();
    assert.equal(new Set(replies.map((r) => r.reply.thread)).size, 3);
  } finally {
    await pool.close();
  }
});

test('a comparison past the time limit fails, its thread is ended and replaced, and the next one works', async () => {
  const pool = await elastic({ workers: 1, min_workers: 1, compare_seconds: 0.3 });
  const begun = Date.now();
  const stuck = pool.reserve().run(order({ tag: 'stuck', wait: 20000 }));
  const next = pool.reserve().run(order({ tag: 'next' }));
  await assert.rejects(stuck, (error) => error instanceof TimeLimit && /ran past 0.3 s/.test(error.message));
  assert.ok(Date.now() - begun < 2000);
  const reply = await next;
  assert.equal(reply.reply.tag, 'next');
  assert.equal(reply.reply.ran, 1); // on a fresh thread
  await sleep(50);
  assert.deepEqual(pool.stats(), { taken: 0, waiting: 0, running: 0, workers: 1 });
  await pool.close();
});

test('the service answers a comparison past the time limit with the internal error, and the next one works', async () => {
  // Scripted threads that take 700 ms a comparison, against a limit of
  // 300 ms; then, with the limit raised, the same pair is answered.
  const stuck = await start({ script: SCRIPT, script_data: { wait: 700 }, compare_seconds: 0.3 });
  const ok = await start({ script: SCRIPT, script_data: { wait: 10 }, compare_seconds: 0.3 });
  try {
    const [a, b] = samples.PAIRS.same;
    const body = match_body(samples.cut(a), samples.cut(b));
    const reply = await request(stuck, 'POST', `${MATCH}?access_token=${await token(stuck)}`, body);
    assert.equal(reply.status, 500, reply.text);
    assert.deepEqual(reply.body, { error_code: 50, error_msg: 'the service failed to compare the images' });
    // One line in the log, from the server, which reports every internal error.
    assert.deepEqual(stuck.logged.filter((line) => /ran past/.test(line)),
      ['internal error: a comparison ran past 0.3 s; its thread was ended'], stuck.logged.join('\n'));
    assert.equal((await request(ok, 'POST', `${MATCH}?access_token=${await token(ok)}`, body)).status, 200);
  } finally {
    await stuck.close();
    await ok.close();
  }
});

test('when a lost thread cannot be replaced, the comparisons waiting fail instead of waiting for ever', async () => {
  const marker = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'face-pool-')), 'broken');
  const pool = await elastic({ workers: 1, min_workers: 1 }, { end_at_start_if: marker });
  fs.writeFileSync(marker, '');
  const crashed = pool.reserve().run(order({ crash: true, wait: 50 }));
  const waiting = pool.reserve().run(order({ tag: 'waiting' }));
  await assert.rejects(crashed, /ended during the comparison/);
  await assert.rejects(waiting, /no comparison thread could be started/);
  assert.deepEqual(pool.stats(), { taken: 0, waiting: 0, running: 0, workers: 0 });
  await pool.close();
  fs.rmSync(path.dirname(marker), { recursive: true, force: true });
});

test('a real comparison thread reports what it holds, and one past the bound is replaced by one that compares', async () => {
  // The bound at 1 byte: every comparison replaces its thread.
  const logged = [];
  const pool = new Pool({ workers: 1, min_workers: 1, threads: 2, max_waiting: 2, retire_bytes: 1, log: (line) => logged.push(line) });
  await pool.start();
  try {
    const [a, b] = samples.PAIRS.same;
    const pair = () => [samples.cut(a), samples.cut(b)].map((bytes) => new Uint8Array(bytes));
    const first = await pool.reserve().run(pair());
    const second = await pool.reserve().run(pair());
    for (const outcome of [first, second])
      assert.ok(outcome.reply.result.score > 90, JSON.stringify(outcome));
    // Its wasm memory (the nets and their working space) and its JS heap.
    assert.ok(first.memory > 200 * 1024 * 1024, `${first.memory}`);
    const replaced = logged.filter((line) => /holds \d+ MB after a comparison: replaced/.test(line));
    assert.equal(replaced.length, 2, logged.join('\n'));
  } finally {
    await pool.close();
  }
});

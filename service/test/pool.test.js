'use strict';
// The pool's scheduling, with scripted threads instead of the nets.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { Pool, Gone, default_shape, WORKER_BYTES } = require('../src/pool');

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

test('the default pool fits the cores and half the memory', () => {
  const GB = 1024 ** 3;
  const cases = [
    // cores, memory, workers, threads
    [15, 24 * GB, 7, 4],
    [4, 24 * GB, 2, 4],
    [3, 24 * GB, 1, 3],
    [2, 24 * GB, 1, 2],
    [1, 24 * GB, 1, 1],
    [64, 8 * GB, Math.floor(4 * GB / WORKER_BYTES), 4],
    [8, 0.5 * GB, 1, 4],
  ];
  for (const [cores, memory, workers, threads] of cases)
    assert.deepEqual(default_shape(cores, memory), { workers, threads }, `${cores} cores, ${memory / GB} GB`);
});

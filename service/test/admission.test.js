'use strict';
// The admission queue on its own, with a pool of slots the test holds:
// who gets a freed slot, and what a refused caller is told.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Admission, Refused } = require('../src/admission/admission');

// A pool of MOST slots, all free, that has compared nothing yet.
function slots(most) {
  return {
    most, taken: 0, counts: { compared: 0 }, on_free: null,
    reserve() {
      if (this.taken >= this.most)
        return null;
      this.taken++;
      return { slot: this.taken };
    },
    // A comparison ended: its slot goes back, and the queue hears of it.
    free() {
      this.taken--;
      this.counts.compared++;
      this.on_free();
    },
  };
}

const refusal = (promise) => promise.then(() => assert.fail('let in'), (error) => error);

// The queue's timers do not hold the process; something must, while a
// test waits for them.
let alive;
test.beforeEach(() => { alive = setInterval(() => {}, 1000); });
test.afterEach(() => clearInterval(alive));

test('a caller that waited its bound is out of the queue: the next slot goes to one still waiting', async () => {
  const pool = slots(1);
  const admission = new Admission({ pool, workers: 1, max_queue: 10, queue_seconds: 0.05 });
  await admission.enter();
  const timed_out = await refusal(admission.enter());
  assert.ok(timed_out instanceof Refused);
  assert.equal(timed_out.why, 'timeout');
  assert.equal(admission.waiting.length, 0);
  // A caller who came later is let in as soon as the slot is free, and the
  // slot is not lost to the one already answered.
  const later = admission.enter();
  pool.free();
  assert.deepEqual(await later, { slot: 1 });
  assert.equal(pool.taken, 1);
});

test('a caller refused at a full queue is told to wait for those ahead of it', async () => {
  const told = [];
  for (const ahead of [0, 4]) {
    const pool = slots(1);
    const admission = new Admission({ pool, workers: 1, max_queue: ahead, queue_seconds: 60 });
    await admission.enter();
    const waiting = Array.from({ length: ahead }, () => admission.enter().catch(() => {}));
    const full = await refusal(admission.enter());
    assert.equal(full.why, 'full');
    // Those waiting, and itself, at the rate guessed before any comparison.
    assert.equal(full.retry_after, Math.max(1, Math.ceil((ahead + 1) / admission.rate())));
    told.push(full.retry_after);
    admission.close();
    await Promise.all(waiting);
  }
  assert.ok(told[1] > told[0], `told ${told[1]} s with 4 ahead, ${told[0]} s with none`);
});

test('closing the queue answers everyone waiting at once, and everyone who comes after', async () => {
  const pool = slots(1);
  const admission = new Admission({ pool, workers: 1, max_queue: 10, queue_seconds: 60 });
  await admission.enter();
  const waiting = [admission.enter(), admission.enter()];
  admission.close();
  for (const refused of await Promise.all(waiting.map(refusal)))
    assert.equal(refused.why, 'closing');
  assert.equal((await refusal(admission.enter())).why, 'closing');
  assert.equal(admission.waiting.length, 0);
});

// A pool of WORKERS slots whose comparisons each take COST_MS of the
// clock the test moves: run(n) has n comparisons end one after another on
// every worker, each as the pool would say it (its time, its count).
function timed_pool(workers, cost_ms, clock) {
  const { EventEmitter } = require('node:events');
  const pool = Object.assign(new EventEmitter(), slots(workers));
  pool.end_round = (times = 1) => {
    clock.now += cost_ms * times;
    const running = pool.taken;
    for (let i = 0; i < running; i++) {
      pool.emit('compared', (cost_ms * times) / 1000);
      pool.free();
    }
  };
  return pool;
}

test('Retry-After is within twice the real wait: under load, after an idle spell, and before the first comparison had company', async () => {
  const cases = [
    // [what, workers, cost of one comparison (ms), comparisons before, idle spell (s) after them, those
    // waiting, rounds of the burst at four times the cost before the one told comes]
    ['256 waiting after an idle spell, two threads at 250 ms', 2, 250, 10, 300, 256],
    ['256 waiting after an idle spell, its first rounds at four times the cost', 2, 250, 10, 300, 256, 3],
    ['256 waiting under steady load, two threads at 250 ms', 2, 250, 200, 0, 256],
    ['10 waiting after an idle spell, one thread at 2 s', 1, 2000, 3, 1000, 10],
    ['1000 waiting, four threads at 100 ms', 4, 100, 100, 0, 1000],
    ['40 waiting after one comparison, long ago, one thread at 400 ms', 1, 400, 1, 600, 40],
  ];
  for (const [what, workers, cost, before, idle, ahead, slow = 0] of cases) {
    const clock = { now: 1e6 };
    const pool = timed_pool(workers, cost, clock);
    const admission = new Admission({ pool, workers, max_queue: 1e5, queue_seconds: 1e5, now: () => clock.now });
    const run = (n) => {
      for (let i = 0; i < n; i++) {
        admission.enter().catch(() => {});
        if (pool.taken === workers || i === n - 1)
          pool.end_round();
      }
    };
    run(before);
    clock.now += idle * 1000;
    for (let i = 0; i < workers + ahead + slow * workers; i++)
      admission.enter().catch(() => {});
    for (let i = 0; i < slow; i++)
      pool.end_round(4);
    const told = admission.retry_after();
    // The one told comes now: how long until its turn, really.
    admission.enter().catch(() => {});
    const from = clock.now;
    while (admission.waiting.length > 0)
      pool.end_round();
    const real = (clock.now - from) / 1000;
    assert.ok(told <= Math.max(1, 2 * real) && told >= real / 2, `${what}: told ${told} s, the real wait ${real} s`);
    admission.close();
  }
});

test('a slot goes to a body not yet whole only a few at a time per key; the others wait, letting those behind them by', async () => {
  const pool = slots(4);
  const admission = new Admission({ pool, workers: 4, max_queue: 10, queue_seconds: 60 });
  const key = (name, most = 2) => ({ key: name, most });
  const a = [key('address a'), key('token 1')];
  const b = [key('address b'), key('token 2')];
  const order = [];
  const enter = (keys, name) => admission.enter(undefined, keys).then(() => order.push(name));
  await enter(a, 'a1');
  await enter(a, 'a2');
  // A third from a waits though two slots are free; b comes past it.
  const a3 = enter(a, 'a3');
  await enter(b, 'b1');
  await enter([key('address b'), key('token 3')], 'b2');
  // The pool full: d waits behind a3.
  const d = enter([key('address d'), key('token 4')], 'd');
  // One of a's bodies is whole, and a slot frees: a3's, who came first.
  admission.filled(a);
  pool.free();
  await a3;
  pool.free();
  await d;
  assert.deepEqual(order, ['a1', 'a2', 'b1', 'b2', 'a3', 'd']);
  // Another address with a token whose two bodies are coming waits, until
  // one of them is whole.
  const c = enter([key('address c'), key('token 1')], 'c');
  pool.free();
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(order.slice(6), []);
  admission.filled(a);
  await c;
  assert.deepEqual(order.slice(6), ['c']);
  assert.equal(admission.filling.get('token 1'), 2);
  admission.close();
});

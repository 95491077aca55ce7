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

'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Queue } = require('../src/queue');

test('jobs run one at a time, in arrival order, and a failure does not stop the next', async () => {
  const queue = new Queue(10);
  const events = [];
  let running = 0;
  const job = (name, fail) => async () => {
    running++;
    assert.equal(running, 1, 'two jobs ran at once');
    events.push(`start ${name}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
    events.push(`end ${name}`);
    running--;
    if (fail)
      throw new Error(name);
    return name;
  };
  const results = await Promise.allSettled([queue.run(job('a')), queue.run(job('b', true)), queue.run(job('c'))]);
  assert.deepEqual(events, ['start a', 'end a', 'start b', 'end b', 'start c', 'end c']);
  assert.deepEqual(results.map((r) => r.status), ['fulfilled', 'rejected', 'fulfilled']);
  assert.equal(results[2].value, 'c');
});

test('past the limit of waiting jobs a job is refused at once', async () => {
  const queue = new Queue(2);
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  const first = queue.run(() => gate);          // waits for nothing, then runs
  await new Promise(setImmediate);              // first is running now
  const second = queue.run(async () => 2);      // waiting: 1
  const third = queue.run(async () => 3);       // waiting: 2
  assert.equal(queue.run(async () => 4), null); // refused
  release(1);
  assert.deepEqual(await Promise.all([first, second, third]), [1, 2, 3]);
  assert.notEqual(queue.run(async () => 5), null);
});

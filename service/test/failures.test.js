'use strict';
// Wrong secrets from one address: a few at once, then that address is told
// to wait, whatever it sends; other addresses and right secrets are not
// slowed; each burst is one line in the log.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { start, token_target, CLIENT_SECRET } = require('./helpers');
const { request_from } = require('./from_address');
const { Failures, MAX_ADDRESSES } = require('../src/admission/failures');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');
const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const WRONG = token_target(undefined, 'wrong-secret-0123456789');
const RIGHT = token_target();

test('an address that keeps failing is told to wait; other addresses and right secrets are not', async () => {
  const burst = 3;
  const rate = 1;
  const service = await start({ script: SCRIPT, failure_burst: burst, failures_per_second: rate });
  try {
    const statuses = async (address, target, count) => {
      const replies = [];
      for (let i = 0; i < count; i++)
        replies.push(await request_from(address, service, 'GET', target));
      return replies;
    };
    // Right secrets never take from the bucket: as many as one likes.
    for (const reply of await statuses('127.0.0.3', RIGHT, 3 * burst))
      assert.equal(reply.status, 200);
    const failed = await statuses('127.0.0.1', WRONG, burst);
    assert.deepEqual(failed.map((r) => [r.status, r.body.error]), Array(burst).fill([401, 'invalid_client']));
    // The bucket is empty: wrong and right alike are told to wait, in
    // words that say nothing of the secret.
    for (const target of [WRONG, RIGHT]) {
      const reply = await request_from('127.0.0.1', service, 'GET', target);
      assert.equal(reply.status, 429);
      assert.deepEqual(reply.body, { error: 'slow_down', error_description: 'too many failed attempts from this address; wait and try again' });
      assert.equal(reply.headers['retry-after'], '1');
    }
    // Meanwhile another address is answered as ever.
    assert.equal((await request_from('127.0.0.2', service, 'GET', RIGHT)).status, 200);
    assert.equal((await request_from('127.0.0.2', service, 'GET', WRONG)).status, 401);
    // A failure's worth refills in 1/rate s.
    await tick(1000 / rate + 50);
    assert.equal((await request_from('127.0.0.1', service, 'GET', RIGHT)).status, 200);
    // Once both buckets are full again, each burst is one line.
    await tick((burst / rate) * 1000 + 1200);
    const lines = service.logged.filter((l) => l.startsWith('token requests from'));
    assert.deepEqual(lines.sort(), [
      'token requests from 127.0.0.1: 3 with a wrong client id or secret in 0 s; 2 more told to wait',
      'token requests from 127.0.0.2: 1 with a wrong client id or secret in 0 s',
    ]);
    assert.ok(!service.logged.join('\n').includes(CLIENT_SECRET));
    // A new burst is a new line.
    await request_from('127.0.0.1', service, 'GET', WRONG);
    await tick((1 / rate) * 1000 + 1200);
    assert.equal(service.logged.filter((l) => l.startsWith('token requests from 127.0.0.1')).length, 2);
  } finally {
    await service.close();
  }
});

test('past its bound the table forgets the address that failed longest ago, one at a time; a guesser still trying is kept', () => {
  let now = 0;
  const logged = [];
  const failures = new Failures({ burst: 2, rate: 0.001, now: () => now, log: (line) => logged.push(line) });
  try {
    // A guesser empties its bucket first of all; a second one too.
    for (const guesser of ['10.9.0.1', '10.9.0.2'])
      for (let i = 0; i < 3; i++)
        failures.failed(guesser);
    assert.ok(failures.wait_seconds('10.9.0.1') > 0);
    const others = Array.from({ length: MAX_ADDRESSES + 1 }, (_, i) => `10.${i >> 16}.${(i >> 8) & 255}.${i & 255}`);
    others.forEach((address, i) => {
      now += 1;
      failures.failed(address);
      // The first guesser keeps trying now and then, and is told to wait.
      if (i % 1000 === 0)
        failures.refused('10.9.0.1');
      assert.ok(failures.by_address.size <= MAX_ADDRESSES, `${failures.by_address.size} kept`);
    });
    // 10,003 addresses for 10,000 places: the three heard from longest
    // ago went (the quiet guesser and the first two others), no more.
    assert.equal(failures.by_address.size, MAX_ADDRESSES);
    assert.equal(failures.counts.evicted, 3);
    assert.ok(failures.wait_seconds('10.9.0.1') > 0, 'the guesser still trying was forgotten');
    assert.equal(failures.wait_seconds('10.9.0.2'), 0);
    assert.deepEqual([failures.by_address.has(others[0]), failures.by_address.has(others[1]), failures.by_address.has(others[2])],
      [false, false, true]);
    assert.ok(others.slice(2).every((address) => failures.by_address.has(address)));
    assert.equal(logged[0], 'token requests from 10.9.0.2: 3 with a wrong client id or secret in 0 s');
  } finally {
    failures.flush();
  }
});

test('a bucket refills to its burst and no further, however long its address was quiet', () => {
  let now = 0;
  const failures = new Failures({ burst: 3, rate: 1, now: () => now });
  failures.failed('127.0.0.1');
  // Quiet for far longer than the burst takes to refill.
  now = 100e3;
  for (let i = 0; i < 3; i++) {
    assert.equal(failures.wait_seconds('127.0.0.1'), 0, `failure ${i + 1} of the burst`);
    failures.failed('127.0.0.1');
  }
  assert.equal(failures.wait_seconds('127.0.0.1'), 1, 'past the burst, told to wait');
});

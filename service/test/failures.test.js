'use strict';
// Wrong secrets from one address: a few at once, then that address is told
// to wait, whatever it sends; other addresses and right secrets are not
// slowed; each burst is one line in the log.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { start, token_target, CLIENT_SECRET } = require('./helpers');
const { request_from } = require('./from_address');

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

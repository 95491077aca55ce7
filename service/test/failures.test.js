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

// Guesses spread over addresses: how many wrong secrets are checked
// before the rest are told to wait, at a burst of 10 an address.
test('wrong secrets are counted per /64, per /56 and per /48 with larger allowances, and in all', () => {
  const { Guessing, WIDER, GLOBAL_BURST_SECONDS } = require('../src/admission/failures');
  const burst = 10;
  const checked_of = (addresses, global_rate = 1000) => {
    let at = 0;
    const guessing = new Guessing({ burst, rate: 1, global_rate, now: () => at });
    let checked = 0;
    for (const address of addresses)
      if (guessing.wait_seconds(address) === 0) {
        guessing.failed(address);
        checked++;
      } else {
        guessing.refused(address);
      }
    return checked;
  };
  const spread = (n, f) => Array.from({ length: n }, (_, i) => f(i));
  const cases = [
    ['one IPv4 address', spread(100, () => '192.0.2.1'), burst],
    ['IPv4 addresses each on their own', spread(100, (i) => `192.0.2.${i % 5}`), 5 * burst],
    ['one /64, any of its addresses', spread(100, (i) => `2001:db8:1:2::${i.toString(16)}`), burst],
    ['many /64s of one /56', spread(400, (i) => `2001:db8:1:${(i % 200).toString(16)}::1`), WIDER[1] * burst],
    ['many /64s of one /48', spread(4000, (i) => `2001:db8:1:${(i % 1000).toString(16)}00::1`), WIDER[2] * burst],
    ['/48s each on their own', spread(400, (i) => `2001:db8:${i % 2}:${(i % 100).toString(16)}00::1`), 2 * WIDER[2] * burst],
  ];
  for (const [what, addresses, checked] of cases)
    assert.equal(checked_of(addresses), checked, what);
  // All addresses together: the global budget, however many they are.
  assert.equal(checked_of(spread(1000, (i) => `198.51.${i >> 8}.${i & 255}`), 20), 20 * GLOBAL_BURST_SECONDS);
});

test('past the global budget, an address that sent the right secret is still answered; the budget refills at its rate', () => {
  const { Guessing, GLOBAL_BURST_SECONDS } = require('../src/admission/failures');
  let at = 0;
  const guessing = new Guessing({ burst: 10, rate: 1, global_rate: 4, now: () => at });
  guessing.succeeded('192.0.2.200');
  for (let i = 0; i < 4 * GLOBAL_BURST_SECONDS; i++)
    guessing.failed(`198.51.100.${i}`);
  assert.deepEqual(['203.0.113.1', '192.0.2.200', '2001:db8::1'].map((a) => guessing.wait_seconds(a)), [1, 0, 1]);
  at += 250;
  assert.equal(guessing.wait_seconds('203.0.113.1'), 0);
  // An hour later, the address is no longer known.
  guessing.failed('198.51.100.99');
  at += 3600e3;
  for (let i = 0; i < 4 * GLOBAL_BURST_SECONDS; i++)
    guessing.failed(`198.51.101.${i}`);
  assert.equal(guessing.wait_seconds('192.0.2.200'), 1);
});

// The global budget's last quarter is for addresses whose /48 (an IPv4
// address itself) has no wrong secret counted: with a budget of 100 (20 a
// second for 5 s), one /48 guessing gets 75 checked, and a newcomer is
// still checked after it; newcomers together get no more than the rest.
test('the last quarter of the global budget is kept for newcomers: one site guessing cannot have every new client told to wait', () => {
  const { Guessing, GLOBAL_BURST_SECONDS } = require('../src/admission/failures');
  const most = 20 * GLOBAL_BURST_SECONDS;
  const site = (i) => `2001:db8:1:${(i % 4000).toString(16)}::1`;
  const cases = [
    { what: 'one /48 over many /64s, then newcomers', guessers: (i) => site(i), checked: most * 3 / 4,
      after: [['2001:db8:2::1', 0], ['192.0.2.7', 0], [site(5000), 1]] },
    { what: 'newcomers only, one wrong secret each', guessers: (i) => `2001:db8:${(i + 16).toString(16)}::1`, checked: most,
      after: [['2001:db8:2::1', 1], ['192.0.2.7', 1]] },
    { what: 'one IPv4 address at its own rate, then another', guessers: () => '198.51.100.1', checked: 10,
      after: [['198.51.100.2', 0]] },
  ];
  for (const c of cases) {
    let at = 0;
    const guessing = new Guessing({ burst: c.what.includes('IPv4') ? 10 : 1000, rate: 1, global_rate: 20, now: () => at });
    let checked = 0;
    for (let i = 0; i < 1000; i++) {
      const address = c.guessers(i);
      if (guessing.wait_seconds(address) === 0) {
        guessing.failed(address);
        checked++;
      } else {
        guessing.refused(address);
      }
    }
    assert.equal(checked, c.checked, c.what);
    for (const [address, wait] of c.after)
      assert.equal(guessing.wait_seconds(address), wait, `${c.what}: ${address}`);
  }
});

// Steps on one Guessing (burst 10 an address, 1 a second; 20 a second in
// all, unless the case says otherwise), time standing still unless a step
// moves it: ['fail', address of i, n], ['right', address],
// ['rights', n] (n addresses of 10.0.0.0/16 send the right secret),
// ['sleep', ms], ['wait', address, seconds expected], ['checked', address
// of i, tries, how many are checked].
test('who waits how long: an address against its prefixes and the global budget, and who is known', () => {
  const { Guessing, WIDER, MAX_ADDRESSES } = require('../src/admission/failures');
  const v4 = (i) => `198.51.${i >> 8}.${i & 255}`;
  // One /64 in each of the /56s of 2001:db8:1::/48, from the I-th on.
  const sites = (from) => (i) => `2001:db8:1:${((from + i) << 8).toString(16)}::1`;
  const cases = [
    { what: 'the global budget holds five seconds of its rate',
      steps: [['fail', v4, 99], ['wait', '192.0.2.1', 0], ['fail', v4, 1], ['wait', '192.0.2.1', 1]] },
    { what: 'an address\'s own wait, longer than the global one, is the one it is told', options: { burst: 1, rate: 0.1 },
      steps: [['fail', v4, 100], ['wait', v4(0), 10], ['wait', '192.0.2.1', 1]] },
    { what: 'a /48 refills at sixteen times an address\'s rate', options: { global_rate: 1000 },
      steps: [['fail', sites(0), 10 * WIDER[2]], ['wait', sites(200)(0), 1], ['sleep', 1000],
        ['checked', sites(10 * WIDER[2]), 50, WIDER[2]]] },
    { what: 'an IPv6 address that sent the right secret is known by its /64',
      steps: [['right', '2001:db8:9::1'], ['fail', v4, 100],
        ['wait', '2001:db8:9::2', 0], ['wait', '2001:db8:9:1::1', 1], ['wait', '192.0.2.1', 1]] },
    { what: 'the known addresses: as many as the bound, the one heard from longest ago forgotten first',
      steps: [['right', '192.0.2.1'], ['right', '192.0.2.2'], ['rights', MAX_ADDRESSES - 2], ['fail', v4, 100],
        ['wait', '192.0.2.1', 0], ['right', '192.0.2.1'], ['right', '10.1.0.0'],
        ['wait', '192.0.2.1', 0], ['wait', '192.0.2.2', 1], ['wait', '10.1.0.0', 0]] },
  ];
  for (const c of cases) {
    let at = 0;
    const guessing = new Guessing({ burst: 10, rate: 1, global_rate: 20, ...c.options, now: () => at });
    for (const [step, a, n, expected] of c.steps) {
      if (step === 'fail') {
        for (let i = 0; i < n; i++)
          guessing.failed(a(i));
      } else if (step === 'right') {
        guessing.succeeded(a);
      } else if (step === 'rights') {
        for (let i = 0; i < a; i++)
          guessing.succeeded(`10.0.${i >> 8}.${i & 255}`);
      } else if (step === 'sleep') {
        at += a;
      } else if (step === 'wait') {
        assert.equal(guessing.wait_seconds(a), n, `${c.what}: ${a}`);
      } else {
        let checked = 0;
        for (let i = 0; i < n; i++)
          if (guessing.wait_seconds(a(i)) === 0) {
            guessing.failed(a(i));
            checked++;
          }
        assert.equal(checked, expected, `${c.what}: checked`);
      }
    }
  }
});

// Those told to wait are counted in the line of each prefix that had
// failed, not only in their /64's.
test('the refusals of a /56 and a /48 are in their lines', () => {
  const { Guessing } = require('../src/admission/failures');
  const logged = [];
  const guessing = new Guessing({ burst: 10, rate: 1, global_rate: 1000, now: () => 0, log: (line) => logged.push(line) });
  for (let i = 0; i < 40; i++)
    guessing.failed(`2001:db8:1:${i.toString(16)}::1`);
  guessing.refused('2001:db8:1:ff::1');
  guessing.refused('2001:db8:1:ff::1');
  guessing.flush();
  assert.deepEqual(logged.filter((l) => !l.includes('/64')), [
    'token requests from 2001:db8:1:0::/56: 40 with a wrong client id or secret in 0 s; 2 more told to wait',
    'token requests from 2001:db8:1::/48: 40 with a wrong client id or secret in 0 s; 2 more told to wait',
  ]);
});

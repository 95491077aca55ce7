'use strict';
// The client behind a trusted proxy: its address from X-Forwarded-For, and
// only when the proxy is one the service was told to trust.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { start, token_target } = require('./helpers');
const { request_from } = require('./from_address');
const { Proxies, parse_trusted } = require('../src/admission/proxies');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

test('the client is the rightmost entry that is not a trusted proxy, from a trusted peer only', () => {
  const logged = [];
  const proxies = new Proxies('127.0.0.2, 10.1.0.0/16, 2001:db8:5::/48, ::ffff:192.0.2.9', (line) => logged.push(line));
  const cases = [
    // [peer, X-Forwarded-For, the client]
    ['127.0.0.2', '198.51.100.7', '198.51.100.7'],
    ['127.0.0.2', '203.0.113.1, 198.51.100.7', '198.51.100.7'],       // the left one is the client's word
    ['127.0.0.2', '198.51.100.7, 10.1.4.4', '198.51.100.7'],          // a trusted proxy in the chain
    ['127.0.0.2', '198.51.100.7,10.1.4.4 , 10.1.9.9', '198.51.100.7'],
    ['127.0.0.2', '10.1.4.4, 10.1.9.9', '10.1.4.4'],                   // all trusted: the first
    ['127.0.0.2', '2001:db8:9::1', '2001:db8:9::1'],
    ['127.0.0.2', '2001:db8:9::1, 2001:db8:5:ff::2', '2001:db8:9::1'],
    ['127.0.0.2', '::ffff:198.51.100.7', '198.51.100.7'],
    ['2001:db8:5:1::3', '198.51.100.7', '198.51.100.7'],               // a trusted IPv6 prefix
    ['192.0.2.9', '198.51.100.7', '198.51.100.7'],                     // trusted as IPv4-mapped
    ['127.0.0.2', undefined, '127.0.0.2'],                             // the proxy itself
    // Not trusted: the header is ignored, whatever it says.
    ['127.0.0.3', '198.51.100.7', '127.0.0.3'],
    ['10.2.0.1', '198.51.100.7', '10.2.0.1'],
    ['2001:db8:6::1', '198.51.100.7', '2001:db8:6::1'],
    ['127.0.0.3', 'nonsense', '127.0.0.3'],
    // Malformed from a trusted proxy: the proxy's own address.
    ['127.0.0.2', 'unknown', '127.0.0.2'],
    ['127.0.0.2', '198.51.100.7, ', '127.0.0.2'],
    ['127.0.0.2', '198.51.100.7:4431', '127.0.0.2'],
    ['127.0.0.2', '[2001:db8::1]', '127.0.0.2'],
    ['127.0.0.2', '', '127.0.0.2'],
    ['10.1.0.1', '198.51.100.300', '10.1.0.1'],
  ];
  for (const [peer, header, client] of cases)
    assert.equal(proxies.client(peer, header), client, `${peer} ${JSON.stringify(header)}`);
  // Once per proxy, however often.
  assert.deepEqual(logged.map((l) => l.replace(/ is not.*/, '')), [
    'X-Forwarded-For from the trusted proxy 127.0.0.2', 'X-Forwarded-For from the trusted proxy 10.1.0.1']);
  // Without the setting, no one is trusted.
  for (const none of ['', undefined, ' , '])
    assert.equal(new Proxies(none).client('127.0.0.1', '198.51.100.7'), '127.0.0.1');
});

test('the setting takes addresses and prefixes, and names an entry that is neither', () => {
  for (const good of ['127.0.0.1', '10.0.0.0/8,::1', ' 2001:db8::/32 , 192.0.2.1/32', '0.0.0.0/0', '::/0'])
    assert.doesNotThrow(() => parse_trusted(good), good);
  for (const [bad, named] of [['localhost', 'localhost'], ['10.0.0.0/33', '10.0.0.0/33'], ['::1/129', '::1/129'],
    ['10.0.0.0/8/1', '10.0.0.0/8/1'], ['127.0.0.1, nginx', 'nginx'], ['10.0.0.0/x', '10.0.0.0/x'], ['10.0.0.0/', '10.0.0.0/']])
    assert.throws(() => parse_trusted(bad), { message: `not an address or a prefix: ${named}` });
});

// Wrong secrets from one guesser behind the proxy: only the guesser is
// told to wait, never the proxy's other clients; and a header from a peer
// not trusted does not move anyone out of their own bucket.
test('behind a trusted proxy, one guesser is told to wait and the proxy\'s other clients are not', async () => {
  const service = await start({ script: SCRIPT, failure_burst: 3, failures_per_second: 1, trusted_proxies: '127.0.0.2' });
  try {
    const wrong = token_target(undefined, 'wrong-secret-0123456789');
    const via = (client, target) => request_from('127.0.0.2', service, 'GET', target, undefined, { 'X-Forwarded-For': client });
    const guesses = [];
    for (let i = 0; i < 6; i++)
      guesses.push((await via('198.51.100.7', wrong)).status);
    assert.deepEqual(guesses, [401, 401, 401, 429, 429, 429]);
    for (let i = 0; i < 5; i++)
      assert.equal((await via(`203.0.113.${i + 1}`, token_target())).status, 200);
    // The proxy's own requests, with no header, are its own.
    assert.equal((await request_from('127.0.0.2', service, 'GET', token_target())).status, 200);
    // An untrusted peer naming a new client each time is still one address.
    const spoofed = [];
    for (let i = 0; i < 5; i++)
      spoofed.push((await request_from('127.0.0.3', service, 'GET', wrong, undefined, { 'X-Forwarded-For': `198.51.100.${50 + i}` })).status);
    assert.deepEqual(spoofed, [401, 401, 401, 429, 429]);
  } finally {
    await service.close();
  }
  // Each burst's line (written at shutdown) names the client, not the proxy.
  const lines = service.logged.join('\n');
  assert.match(lines, /^token requests from 198\.51\.100\.7: 3 with a wrong/m);
  assert.match(lines, /^token requests from 127\.0\.0\.3: 3 with a wrong/m);
  assert.doesNotMatch(lines, /^token requests from 127\.0\.0\.2/m);
});

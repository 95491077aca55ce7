'use strict';
// The key every per-address limit counts a client under: an IPv4 address
// itself, an IPv6 one by its /64 however it is written.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { address_key } = require('../src/admission/address_key');

test('IPv6 addresses of one /64 share a key, however written; the next /64 and IPv4 addresses do not', () => {
  const cases = [
    ['127.0.0.1', '127.0.0.1'],
    ['2001:db8:0:1::5', '2001:db8:0:1::/64'],
    ['2001:DB8:0:1:ffff:1:2:3', '2001:db8:0:1::/64'],
    ['2001:0db8:0000:0001:0:0:0:9', '2001:db8:0:1::/64'],
    ['2001:db8:0:1::', '2001:db8:0:1::/64'],
    ['2001:db8:0:2::5', '2001:db8:0:2::/64'],
    ['2001:db8::1', '2001:db8:0:0::/64'],
    ['2001:db8::1:0:0:1', '2001:db8:0:0::/64'],
    ['fe80::1%eth0', 'fe80:0:0:0::/64'],
    ['::1', '0:0:0:0::/64'],
    ['1:2:3::4.5.6.7', '1:2:3:0::/64'],
    ['1:2:3:4:5:6:7.8.9.10', '1:2:3:4::/64'],
  ];
  for (const [address, key] of cases)
    assert.equal(address_key(address), key, address);
});

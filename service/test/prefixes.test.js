'use strict';
// One site's /48 of many /64s, through real sockets: the service's own
// program in a network namespace of its own where 2001:db8::/32 is local
// (prefix_crowd.js runs there and reports what its clients saw). With 64
// connection places, 128 connections from 128 /64s of one /48 hold no
// more than the places outside the newcomers' quarter, and a newcomer
// from another /48 (or over IPv4) still gets in; wrong secrets from 40
// /64s of one /48, ten each (each /64 within its own allowance), are
// checked up to the /48's, then told to wait. FACE_SERVICE_UNDER_TEST=DIR runs
// DIR/bin/face-service.js instead (another revision, to compare).
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const { namespace_command } = require('./v6_namespace');
const { reserve_of } = require('../src/admission/connections');
const { WIDER } = require('../src/admission/failures');
const { DEFAULTS } = require('../src/admission/limits');

const found = namespace_command();

function run_crowd() {
  const [command, ...args] = [...found.command, process.execPath, path.join(__dirname, 'prefix_crowd.js')];
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (c) => { out += c; });
  child.stderr.on('data', (c) => { err += c; });
  return new Promise((resolve, reject) => child.on('close', (code) => {
    if (code !== 0)
      reject(new Error(`prefix_crowd.js ended with ${code}:\n${err}`));
    else
      resolve(JSON.parse(out));
  }));
}

// One run of the crowd for both tests.
let crowd = null;
const seen = () => (crowd ||= run_crowd());

test('a /48 of many /64s holds the places outside the newcomers\' quarter; a newcomer from another /48 or over IPv4 gets in', { skip: found.why, timeout: 60e3 }, async () => {
  const { crowd_held, newcomer, over_ipv4 } = await seen();
  const max = 64;
  assert.equal(crowd_held, max - reserve_of(max), 'the crowd holds the places outside the quarter, no more');
  assert.equal(newcomer, 200, 'a newcomer from another /48 gets its token');
  assert.equal(over_ipv4, 200, 'so does one over IPv4');
});

test('wrong secrets from many /64s of a /48 are checked up to the /48\'s allowance, then told to wait; a right secret from elsewhere is not', { skip: found.why, timeout: 60e3 }, async () => {
  const { guessing: { counts, sent, seconds }, right_secret_elsewhere } = await seen();
  const burst = DEFAULTS.failure_burst * WIDER[2];
  const rate = DEFAULTS.failures_per_second * WIDER[2];
  assert.deepEqual(Object.keys(counts).sort(), ['401', '429'], JSON.stringify(counts));
  assert.ok(counts[401] >= burst && counts[401] <= burst + Math.ceil(rate * seconds) + 1,
    `${counts[401]} checked in ${seconds} s: the /48's ${burst} and ${rate} a second`);
  assert.equal(counts[401] + counts[429], sent);
  assert.equal(right_secret_elsewhere, 200);
});

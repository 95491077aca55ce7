'use strict';
// A comparison's slot is held only while its body comes: callers that send
// their headers and a good token and then nothing, or a trickle, hold at
// most a few slots per address and per token, each for a few seconds, and
// are then answered 408 and closed, while another caller compares.
const assert = require('node:assert/strict');
const path = require('node:path');
const tls = require('node:tls');
const { test } = require('node:test');

const { start, token, match_body, MATCH } = require('./helpers');
const { png_declaring } = require('./bombs');
const { request_from } = require('./from_address');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');
const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, condition, ms = 20e3) {
  for (let waited = 0; waited < ms; waited += 20) {
    if (condition())
      return;
    await tick(20);
  }
  assert.fail(`never came true: ${what}`);
}

// A caller from LOCAL that sends its headers (declaring LENGTH bytes) and
// then EVERY ms a byte of BODY (none: nothing at all); ANSWER resolves to
// { text (all it heard), closed_ms (after the headers) } once the service
// has closed the connection, or 'held' after HOLD_MS.
function silent(service, local, target, length, body, every, hold_ms = 30e3) {
  let sent_at;
  const answer = new Promise((resolve) => {
    const chunks = [];
    let timer;
    let limit;
    const socket = tls.connect({ host: '127.0.0.1', port: service.port, localAddress: local, servername: 'localhost', ca: service.ca }, () => {
      socket.write(`POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${length}\r\n\r\n`);
      sent_at = Date.now();
      let at = 0;
      if (body)
        timer = setInterval(() => socket.write(body.subarray(at, ++at)), every);
    });
    limit = setTimeout(() => { socket.destroy(); resolve('held'); }, hold_ms);
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      clearTimeout(limit);
      resolve({ text: Buffer.concat(chunks).toString(), closed_ms: Date.now() - sent_at });
    });
  });
  return answer;
}

const body = Buffer.from(match_body(png_declaring(64, 64), png_declaring(64, 64)));

// Ten silent callers, two slots and eight waiting places in all (the
// service's shape at two threads): the cases say who they are.
const cases = [
  { name: 'ten from one address, each with a token of its own', addresses: () => '127.0.0.5', tokens: 10 },
  { name: 'ten from ten addresses, all with one token', addresses: (i) => `127.0.0.${20 + i}`, tokens: 1 },
  { name: 'ten from one address trickling a byte a second', addresses: () => '127.0.0.5', tokens: 10, trickle: 1000 },
];

for (const c of cases) {
  test(`callers whose bodies do not come hold no slot for long: ${c.name}`, async () => {
    const service = await start({ script: SCRIPT, workers: 2, max_waiting: 8, body_first_byte_seconds: 1, body_min_rate: 16 });
    try {
      const tokens = [];
      for (let i = 0; i < c.tokens; i++)
        tokens.push(await token(service));
      const callers = Array.from({ length: 10 }, (_, i) => silent(service, c.addresses(i),
        `${MATCH}?access_token=${tokens[i % tokens.length]}`, body.length, c.trickle && body, c.trickle));
      await until('the ten in', () => service.server.stats().taken + service.server.stats().queued === 10);
      // Another caller, with a token of its own, compares while they wait:
      // before any of them has been answered.
      let one_answered = false;
      for (const caller of callers)
        caller.then(() => { one_answered = true; });
      const other = await request_from('127.0.0.1', service, 'POST', `${MATCH}?access_token=${await token(service)}`, body);
      assert.equal(other.status, 200);
      assert.equal(one_answered, false, 'a silent caller was answered before the other compared');
      for (const answer of await Promise.all(callers)) {
        assert.notEqual(answer, 'held', 'a silent caller held its connection for 30 s');
        assert.match(answer.text, /^HTTP\/1\.1 408 /);
        assert.match(answer.text, /"error_code":6,"error_msg":"(no body byte came within 1 s of its turn|the body came slower than 16 bytes a second)"/);
        assert.match(answer.text, /\r\nConnection: close\r\n/i);
      }
      const closed = service.logged.filter((line) => /^POST \S+ 408 \d+ ms: .*; the service closed the connection$/.test(line));
      assert.equal(closed.length, 10, service.logged.join('\n'));
      assert.ok(!service.logged.some((line) => /hung up/.test(line)), service.logged.join('\n'));
      await until('every slot free', () => service.server.stats().taken === 0, 5000);
    } finally {
      await service.close();
    }
  });
}

test('a body that comes at its pace is read whole, however long past the first-byte bound', async () => {
  const service = await start({ script: SCRIPT, workers: 1, max_waiting: 0, body_first_byte_seconds: 1, body_min_rate: 16 });
  try {
    // 40 bytes a second over 3 s: above the least rate, past the bound.
    const small = Buffer.from(JSON.stringify([{ image: 'AAAA', image_type: 'BASE64' }, { image: 'AAAA', image_type: 'BASE64' }]).padEnd(120, ' '));
    const answer = await silent(service, '127.0.0.1', `${MATCH}?access_token=${await token(service)}`, small.length, small, 25);
    assert.notEqual(answer, 'held');
    // Read whole and looked at: refused as no image, not as slow.
    assert.match(answer.text, /^HTTP\/1\.1 400 /);
    assert.match(answer.text, /"error_code":20,/);
  } finally {
    await service.close();
  }
});

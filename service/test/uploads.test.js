'use strict';
// Bodies in flight: the queue slot taken before a body is read, refusals
// beyond it, and clients that go away mid-body or mid-comparison. The
// comparison threads are scripted (no nets), so that only the server's
// own handling is under test.
const assert = require('node:assert/strict');
const https = require('node:https');
const path = require('node:path');
const tls = require('node:tls');
const { test } = require('node:test');

const { start, request, token, match_body, MATCH } = require('./helpers');
const { png_declaring } = require('./bombs');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, condition) {
  for (let i = 0; i < 500; i++) {
    if (condition())
      return;
    await tick(10);
  }
  assert.fail(`never came true: ${what}`);
}

// A request whose body the test sends piece by piece; resolves as it is
// answered, to { status, body } (or to { error } if the connection ends
// without an answer).
function upload(service, target, declared_length) {
  let req;
  const answered = new Promise((resolve) => {
    req = https.request({
      host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca, method: 'POST', path: target,
      headers: { 'Content-Type': 'application/json', 'Content-Length': declared_length }, agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: JSON.parse(Buffer.concat(chunks).toString()) }));
    });
    req.on('error', (error) => resolve({ error }));
  });
  req.flushHeaders();
  return { req, answered };
}

// A body of LENGTH bytes: two photos whose headers pass, padded out with
// spaces (JSON allows them) so that its size is whatever the test needs.
function padded_body(length) {
  const body = match_body(png_declaring(64, 64), png_declaring(64, 64));
  return Buffer.concat([Buffer.from(body), Buffer.alloc(length - body.length, ' ')]);
}

test('more uploads than slots: the extra ones wait in the queue unread, those past it are told when to come back, and all waiting are answered in turn', async () => {
  const body_size = 1 << 20;
  // One slot: the bodies are read, and compared, one at a time.
  const service = await start({ workers: 1, max_waiting: 0, max_body: 2 << 20, max_queue: 6, script: SCRIPT });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = padded_body(body_size);
    // An upload takes the slot and stalls halfway.
    const held = [upload(service, target, body.length)];
    for (const { req } of held)
      req.write(body.subarray(0, body.length / 2));
    await until('the slot taken', () => service.server.stats().taken === 1);
    // Six more wait in the queue, sent whole, their bodies never read
    // while they wait.
    const queued = [];
    for (let i = 0; i < 6; i++) {
      const u = upload(service, target, body.length);
      u.req.end(body);
      queued.push(u.answered);
      await until(`${i + 1} waiting`, () => service.server.stats().queued === i + 1);
    }
    // Past the queue: told at once, with when to come back.
    const extra = await Promise.all(Array.from({ length: 6 }, () => {
      const u = upload(service, target, body.length);
      u.req.end(body);
      return u.answered;
    }));
    for (const reply of extra) {
      assert.deepEqual([reply.status, reply.body && reply.body.error_code], [503, 4], JSON.stringify(reply));
      assert.match(reply.headers['retry-after'], /^[1-9]\d*$/);
    }
    // The held upload still unfinished, and none of the 12 MiB of the
    // others held: only its half was ever held.
    const stats = service.server.stats();
    assert.deepEqual([stats.taken, stats.queued], [1, 6]);
    assert.ok(stats.peak_buffered <= body.length, `peak ${stats.peak_buffered} bytes held`);
    for (const { req } of held)
      req.end(body.subarray(body.length / 2));
    const waited = await Promise.all(queued);
    for (const reply of [...await Promise.all(held.map((h) => h.answered)), ...waited])
      assert.deepEqual([reply.status, reply.body.error_msg], [200, 'SUCCESS']);
    // Compared by the one thread in the order they came, a slot at a time.
    assert.deepEqual(waited.map((r) => r.body.ran), [2, 3, 4, 5, 6, 7]);
    assert.ok(service.server.stats().peak_buffered <= body.length);
    const after = await request(service, 'POST', target, body.toString());
    assert.equal(after.status, 200);
    assert.equal(service.server.stats().taken, 0);
  } finally {
    await service.close();
  }
});

test('a client that hangs up mid-body, or sends half its body and stops, is logged in one line and frees its slot', async () => {
  const service = await start({ workers: 1, max_waiting: 0, script: SCRIPT });
  try {
    const access = await token(service);
    const target = `${MATCH}?access_token=${access}`;
    const body = padded_body(100000);
    const ways = {
      // The connection reset after 1000 bytes.
      reset: async () => {
        const { req, answered } = upload(service, target, body.length);
        req.write(body.subarray(0, 1000));
        await until('the body started', () => service.server.stats().buffered >= 1000);
        req.destroy();
        return answered;
      },
      // Half the body, then the client's side of the connection closed.
      half: () => new Promise((resolve) => {
        const socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, () => {
          socket.write(`POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n` +
            `Content-Length: ${body.length}\r\n\r\n`);
          socket.end(body.subarray(0, body.length / 2));
        });
        const answer = [];
        socket.on('data', (c) => answer.push(c));
        socket.on('close', () => resolve({ answer: Buffer.concat(answer).toString() }));
        socket.on('error', () => {});
      }),
    };
    for (const [way, send] of Object.entries(ways)) {
      const before = service.logged.length;
      await send();
      await until(`${way}: the hang-up logged`, () => service.logged.length > before);
      await until(`${way}: the slot freed`, () => service.server.stats().taken === 0);
      const lines = service.logged.slice(before);
      const sent = way === 'reset' ? '\\d+' : String(body.length / 2);
      assert.equal(lines.length, 1, `${way}: ${lines.join('\n')}`);
      assert.match(lines[0], new RegExp(`^POST /rest/2\\.0/face/v3/match: the client hung up after ${sent} of ${body.length} body bytes$`), way);
      // The one slot is free again: the next comparison is answered.
      const next = await request(service, 'POST', target, body.toString());
      assert.equal(next.status, 200, way);
    }
    assert.ok(!service.logged.some((line) => /internal error|\n\s+at /.test(line)), service.logged.join('\n'));
  } finally {
    await service.close();
  }
});

test('a comparison whose client has gone is dropped if it has not started', async () => {
  const service = await start({ workers: 1, max_waiting: 4, script: SCRIPT, script_data: { wait: 300 } });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = padded_body(5000);
    const first = request(service, 'POST', target, body.toString());
    await until('the first comparison running', () => service.server.stats().running === 1);
    const { req, answered } = upload(service, target, body.length);
    req.end(body);
    await until('the second comparison queued', () => service.server.stats().waiting === 1);
    req.destroy();
    await answered;
    await until('the second comparison dropped', () => service.server.stats().waiting === 0);
    const third = request(service, 'POST', target, body.toString());
    const replies = await Promise.all([first, third]);
    // The thread ran the first and the third only.
    assert.deepEqual(replies.map((r) => r.body.ran), [1, 2]);
    assert.equal(service.logged.filter((l) => /the client hung up while its comparison waited; dropped$/.test(l)).length, 1,
      service.logged.join('\n'));
  } finally {
    await service.close();
  }
});

test('a client gone during its comparison lets it finish; nothing is answered and nothing fails', async () => {
  const service = await start({ workers: 1, max_waiting: 1, script: SCRIPT, script_data: { wait: 200 } });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = padded_body(5000);
    const { req, answered } = upload(service, target, body.length);
    req.end(body);
    await until('the comparison running', () => service.server.stats().running === 1);
    req.destroy();
    await answered;
    await until('the comparison ended', () => service.server.stats().taken === 0);
    assert.ok(service.logged.some((l) => /the client hung up during its comparison$/.test(l)), service.logged.join('\n'));
    assert.ok(!service.logged.some((l) => /internal error/.test(l)));
    const next = await request(service, 'POST', target, body.toString());
    assert.equal(next.status, 200);
  } finally {
    await service.close();
  }
});

test('JSON bombs are refused as they come, before their end, their bytes never held', async () => {
  const size = 4 << 20;
  const service = await start({ workers: 1, max_waiting: 8, max_body: 8 << 20, script: SCRIPT });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const deep = Buffer.alloc(size, '[');
    const items = Buffer.concat([Buffer.from('['), Buffer.alloc(size - 4, '{},'), Buffer.from('{}]')]);
    const long_member = Buffer.from(`[{"image": ${'['.repeat(100)}`);
    const rows = [
      // name, body, code, answered before the body is all sent
      ['20 MiB-style nesting', deep, 11, true],
      ['nesting inside a member', long_member, 11, true],
      ['a million empty objects', items, 11, true],
      ['a syntax error early on', Buffer.concat([Buffer.from('[{"image" 1'), Buffer.alloc(size, ' ')]), 10, true],
    ];
    for (const [name, body, code, early] of rows) {
      const before = service.server.stats().peak_buffered;
      const { req, answered } = upload(service, target, body.length);
      // The first 128 KiB, then the rest only once it is known whether
      // the reply came first.
      req.write(body.subarray(0, 128 << 10));
      const first = await Promise.race([answered, tick(1000).then(() => null)]);
      assert.equal(first !== null, early, `${name}: answered before the rest was sent`);
      req.end(body.subarray(128 << 10));
      const reply = await answered;
      assert.deepEqual([reply.status, reply.body.error_code], [400, code], name);
      assert.ok(service.server.stats().peak_buffered - before <= 64 << 10, `${name}: ${service.server.stats().peak_buffered} bytes held`);
      assert.equal(service.server.stats().taken, 0, name);
    }
    // Nine at once, and a right body after them.
    const nine = await Promise.all(Array.from({ length: 9 }, (_, i) =>
      request(service, 'POST', target, (i % 2 ? items : deep).toString())));
    assert.deepEqual(nine.map((r) => r.body.error_code), Array(9).fill(11));
    assert.ok(service.server.stats().peak_buffered <= 64 << 10);
    const right = await request(service, 'POST', target, padded_body(5000).toString());
    assert.equal(right.status, 200);
  } finally {
    await service.close();
  }
});

test('a comparison that fails inside the service: the internal-error code, and one log line', async () => {
  const service = await start({ workers: 1, max_waiting: 1, script: SCRIPT, script_data: { fail: true } });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const reply = await request(service, 'POST', target, padded_body(5000).toString());
    assert.deepEqual([reply.status, reply.body.error_code], [500, 50]);
    const internal = service.logged.filter((line) => /internal error/.test(line));
    assert.equal(internal.length, 1, service.logged.join('\n'));
    assert.ok(!internal[0].includes('\n') && internal[0].includes('failed on purpose'), internal[0]);
  } finally {
    await service.close();
  }
});

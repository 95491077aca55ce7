'use strict';
// The queue in front of the comparisons: callers with a good token wait
// there with their bodies unread, a thousand and more at the defaults,
// answered in turn; each waits for a bounded time and is then told when to
// come back; once let in, a body must come in time.
const assert = require('node:assert/strict');
const https = require('node:https');
const path = require('node:path');
const tls = require('node:tls');
const { test } = require('node:test');

const { start, token, match_body, MATCH } = require('./helpers');
const { png_declaring } = require('./bombs');
const { request_from } = require('./from_address');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');
const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, condition, ms = 60e3) {
  for (let waited = 0; waited < ms; waited += 20) {
    if (condition())
      return;
    await tick(20);
  }
  assert.fail(`never came true: ${what}`);
}

// A comparison whose body is sent only up to its half: its slot is held
// until finish() sends the rest; ANSWERED resolves to the status.
function stalled(service, target, body) {
  let req;
  const answered = new Promise((resolve, reject) => {
    req = https.request({
      host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca, method: 'POST', path: target,
      headers: { 'Content-Type': 'application/json', 'Content-Length': body.length }, agent: false,
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
  });
  req.write(body.subarray(0, body.length >> 1));
  return { answered, finish: () => req.end(body.subarray(body.length >> 1)) };
}

test('a thousand callers, two hundred from each of five machines, wait unread at the defaults and are all answered', async () => {
  // One slot in all: every other caller waits in the queue. The holder's
  // body stops half-way for as long as the thousand take to come in.
  const service = await start({ script: SCRIPT, workers: 1, max_waiting: 0, body_first_byte_seconds: 120 });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = Buffer.from(match_body(png_declaring(64, 64), png_declaring(64, 64)));
    const holder = stalled(service, target, body);
    await until('the slot held', () => service.server.stats().taken === 1);
    const callers = [];
    for (let machine = 0; machine < 5; machine++)
      for (let i = 0; i < 200; i++)
        callers.push(request_from(`127.0.0.${11 + machine}`, service, 'POST', target, body));
    await until('a thousand waiting', () => service.server.stats().queued === 1000);
    const stats = service.server.stats();
    assert.ok(stats.peak_buffered <= body.length, `${stats.peak_buffered} bytes of bodies held`);
    holder.finish();
    assert.equal(await holder.answered, 200);
    const replies = await Promise.all(callers);
    assert.deepEqual(replies.filter((r) => r.status !== 200).map((r) => r.text), []);
    assert.equal(service.server.stats().admission.refused_full, 0);
  } finally {
    await service.close();
  }
});

test('a caller waits in the queue for its bound, then is told when to come back; so are those past its length', async () => {
  const service = await start({ script: SCRIPT, workers: 1, max_waiting: 0, max_queue: 2, queue_seconds: 1 });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = Buffer.from(match_body(png_declaring(64, 64), png_declaring(64, 64)));
    const holder = stalled(service, target, body);
    await until('the slot held', () => service.server.stats().taken === 1);
    const started = Date.now();
    const waiting = [request_from('127.0.0.1', service, 'POST', target, body), request_from('127.0.0.1', service, 'POST', target, body)];
    await until('two waiting', () => service.server.stats().queued === 2);
    const past = await request_from('127.0.0.1', service, 'POST', target, body);
    assert.deepEqual([past.status, past.body.error_code, past.body.error_msg], [503, 4, 'too many comparisons are waiting; try again later']);
    assert.match(past.headers['retry-after'], /^[1-9]\d*$/);
    for (const reply of await Promise.all(waiting)) {
      assert.deepEqual([reply.status, reply.body.error_code], [503, 4]);
      assert.match(reply.headers['retry-after'], /^[1-9]\d*$/);
    }
    const waited = Date.now() - started;
    assert.ok(waited >= 900, `told after ${waited} ms`);
    holder.finish();
    assert.equal(await holder.answered, 200);
    assert.deepEqual([service.server.stats().admission.refused_full, service.server.stats().admission.refused_timeout], [1, 2]);
  } finally {
    await service.close();
  }
});

test('a body that does not come in time once let in ends with its own code, and the slot is free for the next', async () => {
  const service = await start({ script: SCRIPT, workers: 1, max_waiting: 0, body_seconds: 1 });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = Buffer.from(match_body(png_declaring(64, 64), png_declaring(64, 64)));
    // A byte every 100 ms: never idle, never done in time.
    const answer = await new Promise((resolve) => {
      const chunks = [];
      let timer;
      const socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, () => {
        socket.write(`POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${body.length}\r\n\r\n`);
        let at = 0;
        timer = setInterval(() => socket.write(body.subarray(at, ++at)), 100);
      });
      socket.on('data', (c) => {
        chunks.push(c);
        if (Buffer.concat(chunks).toString().includes('}'))
          resolve(Buffer.concat(chunks).toString());
      });
      socket.on('error', () => {});
      socket.on('close', () => { clearInterval(timer); resolve(Buffer.concat(chunks).toString()); });
    });
    assert.match(answer, /^HTTP\/1\.1 408 /);
    assert.match(answer, /"error_code":6,"error_msg":"the body did not arrive within 1 s"/);
    await until('the slot free', () => service.server.stats().taken === 0, 2000);
    const next = await request_from('127.0.0.1', service, 'POST', target, body);
    assert.equal(next.status, 200);
  } finally {
    await service.close();
  }
});

test('callers waiting in the queue when the service is told to stop are told at once to come back', async () => {
  const service = await start({ script: SCRIPT, workers: 1, max_waiting: 0 });
  const target = `${MATCH}?access_token=${await token(service)}`;
  const body = Buffer.from(match_body(png_declaring(64, 64), png_declaring(64, 64)));
  const holder = stalled(service, target, body);
  await until('the slot held', () => service.server.stats().taken === 1);
  const waiting = [1, 2].map(() => request_from('127.0.0.1', service, 'POST', target, body));
  await until('two waiting', () => service.server.stats().queued === 2);
  const stopped = service.server.shutdown();
  // Well before the slot frees (it never does here), the queue's bound
  // (60 s) or the drain's end (30 s).
  const told = await Promise.race([Promise.all(waiting), tick(10e3).then(() => 'held')]);
  assert.notEqual(told, 'held', 'the waiting callers were held through the drain');
  for (const reply of told) {
    assert.equal(reply.status, 503);
    assert.ok(Number(reply.headers['retry-after']) >= 1, `Retry-After ${reply.headers['retry-after']}`);
  }
  holder.finish();
  await holder.answered.catch(() => {});
  service.server.closeAllConnections();
  await stopped;
});

// A caller that asks to be told before it sends its body is told only when
// its turn comes: until then its body would have nowhere to go.
test('Expect: 100-continue is answered only when the caller\'s turn comes; then its body is read and compared', async () => {
  const service = await start({ script: SCRIPT, workers: 1, max_waiting: 0, body_first_byte_seconds: 60 });
  try {
    const target = `${MATCH}?access_token=${await token(service)}`;
    const body = Buffer.from(match_body(png_declaring(64, 64), png_declaring(64, 64)));
    const holder = stalled(service, target, body);
    await until('the slot held', () => service.server.stats().taken === 1);
    const heard = [];
    let socket;
    const closed = new Promise((resolve) => {
      socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, () =>
        socket.write(`POST ${target} HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n`));
      socket.on('data', (c) => {
        heard.push(c);
        if (/^HTTP\/1\.1 100 /.test(Buffer.concat(heard).toString()))
          socket.write(body);
      });
      socket.on('error', () => {});
      socket.on('close', resolve);
    });
    await until('the caller waiting', () => service.server.stats().queued === 1);
    await tick(500);
    assert.equal(Buffer.concat(heard).toString(), '', 'told to go on before its turn');
    holder.finish();
    assert.equal(await holder.answered, 200);
    await closed;
    assert.match(Buffer.concat(heard).toString(), /^HTTP\/1\.1 100 Continue\r\n\r\nHTTP\/1\.1 200 OK\r\n/);
  } finally {
    await service.close();
  }
});

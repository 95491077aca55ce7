'use strict';
// The service as a process: its settings, and SIGTERM while comparisons
// run. It must end by itself, its threads stopped, with status 0, and
// within its drain time whatever its clients do; the time limits still
// hold while it drains.
const assert = require('node:assert/strict');
const path = require('node:path');
const tls = require('node:tls');
const { test } = require('node:test');
const sharp = require('sharp');

const samples = require('../src/model/samples');
const { start, request, token, match_body, run_service, MATCH } = require('./helpers');
const { png_declaring } = require('./bombs');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

test('bad settings stop it at once with status 2 and say which', async () => {
  const cases = [
    [{ FACE_SERVICE_WORKERS: '0' }, /FACE_SERVICE_WORKERS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_THREADS: 'many' }, /FACE_SERVICE_THREADS: not a whole number of at least 1: many/],
    [{ FACE_SERVICE_MAX_CONNECTIONS: '-1' }, /FACE_SERVICE_MAX_CONNECTIONS/],
    [{ FACE_SERVICE_CLIENT_SECRET: '' }, /FACE_SERVICE_CLIENT_SECRET is not set/],
    [{ FACE_SERVICE_CLIENT_SECRET: 'fifteen-chars15' }, /^face-service: FACE_SERVICE_CLIENT_SECRET: shorter than 16 characters, which could be guessed; use a random one, for example: openssl rand -base64 24\n$/],
    [{ FACE_SERVICE_CLIENT_SECRET: 'x' }, /FACE_SERVICE_CLIENT_SECRET: shorter than 16 characters/],
    [{ FACE_SERVICE_DRAIN_SECONDS: 'soon' }, /FACE_SERVICE_DRAIN_SECONDS: not a whole number of at least 0: soon/],
    [{ FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS: '0' }, /FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS: not a whole number of at least 1: 0/],
  ];
  for (const [env, message] of cases) {
    const service = run_service(env);
    const { code } = await service.ended;
    assert.equal(code, 2, service.log);
    assert.match(service.log, message);
    assert.ok(!service.log.includes('fifteen-chars15'), service.log);
  }
});

test('SIGTERM: the comparisons under way finish, new ones are refused, and the process ends by itself', async () => {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '2' });
  const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+) \(1 comparison threads of 2 wasm threads each\)/);
  service.port = Number(port);
  const access = await token(service);
  const [a, b] = samples.PAIRS.same;
  // A large photo, so that the comparison is still running when the
  // signal comes; a second comparison waits behind it.
  const big = await sharp(samples.cut(b)).resize({ width: 2400 }).jpeg().toBuffer();
  const target = `${MATCH}?access_token=${access}`;
  const running = request(service, 'POST', target, match_body(samples.cut(a), big));
  const waiting = request(service, 'POST', target, match_body(samples.cut(a), samples.cut(b)));
  await new Promise((resolve) => setTimeout(resolve, 300));
  service.child.kill('SIGTERM');
  await service.saw(/stopping: no new comparisons/);
  await assert.rejects(request(service, 'POST', target, match_body(samples.cut(a), samples.cut(b))), /ECONNREFUSED/);
  for (const reply of await Promise.all([running, waiting])) {
    assert.equal(reply.status, 200, reply.text);
    assert.ok(reply.body.result.score > 90);
  }
  const { code, signal } = await service.ended;
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, service.log);
  assert.match(service.log, /stopped\n$/);
});

// A TLS connection that sends HEAD (the start of a request) and then one
// byte of BYTE every EVERY ms; resolves, once the service has closed it,
// to { ms (from the start), answer (what came back) }.
function trickle(service, head, byte, every) {
  return new Promise((resolve) => {
    const opened = Date.now();
    const answer = [];
    let timer;
    const socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, () => {
      socket.write(head);
      timer = setInterval(() => socket.write(byte), every);
    });
    socket.on('data', (c) => answer.push(c));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearInterval(timer);
      resolve({ ms: Date.now() - opened, answer: Buffer.concat(answer).toString() });
    });
  });
}

test('while it drains, the header, request and idle limits still end trickling and stalled clients, and the comparison in flight is answered', async () => {
  const service = await start({
    script: SCRIPT, script_data: { wait: 600 }, workers: 1, max_waiting: 2,
    limits: { first_request_ms: 800, headers_ms: 800, request_ms: 2500, idle_ms: 1000, check_ms: 100, drain_ms: 20e3 },
  });
  const target = `${MATCH}?access_token=${await token(service)}`;
  const body = match_body(png_declaring(8, 8), png_declaring(8, 8));
  const started = Date.now();
  const comparing = request(service, 'POST', target, body);
  const headers = trickle(service, 'GET /oauth/2.0/token HTTP/1.1\r\nHost: localhost\r\nX-Slow: ', 'a', 100);
  const uploading = trickle(service, `POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n[`, ' ', 100);
  // Headers and the start of a body, then nothing.
  const stalled = trickle(service, `POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n[`, '', 60e3);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const { abandoned } = await service.server.shutdown();
  const ended = Date.now() - started;
  assert.equal(abandoned, 0);
  const reply = await comparing;
  assert.deepEqual([reply.status, reply.body.error_msg], [200, 'SUCCESS']);
  const [slow_headers, slow_body, silent] = await Promise.all([headers, uploading, stalled]);
  assert.ok(silent.ms >= 900 && silent.ms < 2400, `stalled client closed after ${silent.ms} ms: ${silent.answer}`);
  assert.ok(slow_headers.ms >= 700 && slow_headers.ms < 2400, `headers trickler closed after ${slow_headers.ms} ms`);
  assert.ok(slow_body.ms >= 2400 && slow_body.ms < 5000, `body trickler closed after ${slow_body.ms} ms`);
  assert.match(slow_body.answer, /^HTTP\/1\.1 408/);
  // Ended with them, long before the drain's end.
  assert.ok(ended < 8000, `shutdown took ${ended} ms`);
});

test('SIGTERM: a client trickling its body past the drain is closed at its end, and the process exits 0', async () => {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '1', FACE_SERVICE_DRAIN_SECONDS: '2' });
  const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
  service.port = Number(port);
  const target = `${MATCH}?access_token=${await token(service)}`;
  const uploading = trickle(service, `POST ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n[`, ' ', 200);
  await new Promise((resolve) => setTimeout(resolve, 300));
  const signalled = Date.now();
  service.child.kill('SIGTERM');
  const { code, signal } = await service.ended;
  const took = Date.now() - signalled;
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, service.log);
  assert.ok(took >= 1900 && took < 10e3, `ended ${took} ms after SIGTERM`);
  assert.ok((await uploading).ms >= 2000);
  assert.match(service.log, /shutdown: 1 connections still open after 2 s; closed\n.*stopped\n$/);
});

test('SIGTERM with no time to drain: a comparison under way is abandoned, its connection closed, and the process exits 0', async () => {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '1', FACE_SERVICE_DRAIN_SECONDS: '0' });
  const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
  service.port = Number(port);
  const access = await token(service);
  const [a, b] = samples.PAIRS.same;
  const big = await sharp(samples.cut(b)).resize({ width: 2400 }).jpeg().toBuffer();
  const running = request(service, 'POST', `${MATCH}?access_token=${access}`, match_body(samples.cut(a), big))
    .then((reply) => reply, (error) => error);
  await new Promise((resolve) => setTimeout(resolve, 300));
  service.child.kill('SIGTERM');
  const { code, signal } = await service.ended;
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, service.log);
  assert.match(String(await running), /socket hang up|ECONNRESET/);
  assert.match(service.log, /shutdown: 1 connections still open after 0 s; closed\n.*1 comparisons still under way at the end of the drain; abandoned\n.*stopped\n$/);
});

test('SIGTERM: a comparison on a connection already open is told the service is shutting down, with Retry-After', async () => {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '1', FACE_SERVICE_DRAIN_SECONDS: '5' });
  const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
  service.port = Number(port);
  const target = `${MATCH}?access_token=${await token(service)}`;
  const body = match_body(png_declaring(8, 8), png_declaring(8, 8));
  // A connection open before the signal; a comparison upload under way
  // keeps the drain going.
  const socket = await new Promise((resolve) => {
    const s = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, () => resolve(s));
    s.on('error', () => {});
  });
  const answer = [];
  socket.on('data', (c) => answer.push(c));
  const closed = new Promise((resolve) => socket.on('close', resolve));
  // Half a request's headers: the connection is in use, not idle.
  socket.write(`POST ${target} HTTP/1.1\r\nHost: localhost\r\n`);
  await new Promise((resolve) => setTimeout(resolve, 200));
  service.child.kill('SIGTERM');
  await service.saw(/stopping: no new comparisons/);
  socket.write(`Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
  await closed;
  const text = Buffer.concat(answer).toString();
  assert.match(text, /^HTTP\/1\.1 503 /);
  assert.match(text, /\r\nRetry-After: [1-9]\d*\r\n/i);
  assert.match(text, /"error_code":4,"error_msg":"the service is shutting down; try again later"/);
  assert.deepEqual(await service.ended, { code: 0, signal: null });
});

test('SIGTERM with nothing under way: the process ends at once, not at the end of the drain', async () => {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '1', FACE_SERVICE_DRAIN_SECONDS: '30' });
  const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
  service.port = Number(port);
  // A token and a comparison done before: nothing left in flight.
  const target = `${MATCH}?access_token=${await token(service)}`;
  await request(service, 'POST', target, match_body(png_declaring(8, 8), png_declaring(8, 8)));
  const signalled = Date.now();
  service.child.kill('SIGTERM');
  let ended = null;
  service.ended.then((result) => { ended = result; });
  while (ended === null && Date.now() - signalled < 20e3)
    await new Promise((resolve) => setTimeout(resolve, 50));
  const took = Date.now() - signalled;
  assert.deepEqual(ended, { code: 0, signal: null }, service.log);
  assert.ok(took < 2000, `ended ${took} ms after SIGTERM`);
});

test('a connection kept open between requests is closed when the service is told to stop, not at its keep-alive time', async () => {
  const service = await start({ script: SCRIPT, limits: { keep_alive_ms: 60e3 } });
  // One request answered on a connection kept open for the next.
  const socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca });
  const closed = new Promise((resolve) => socket.on('close', resolve));
  socket.on('error', () => {});
  await new Promise((resolve) => socket.once('secureConnect', resolve));
  socket.write('GET /oauth/2.0/token HTTP/1.1\r\nHost: localhost\r\n\r\n');
  await new Promise((resolve) => socket.once('data', resolve));
  const started = Date.now();
  await service.server.shutdown();
  await closed;
  const took = Date.now() - started;
  assert.ok(took < 3000, `the idle connection was closed ${took} ms after the stop`);
});

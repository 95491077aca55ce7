'use strict';
// The service as a process: its settings, and SIGTERM while comparisons
// run. It must end by itself, its threads stopped, with status 0.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const sharp = require('sharp');

const samples = require('../src/samples');
const { make_cert, request, token, match_body, MATCH, CLIENT_ID, CLIENT_SECRET } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'face-service.js');

function run_service(env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-run-'));
  const { cert, key } = make_cert();
  fs.writeFileSync(path.join(dir, 'cert.pem'), cert);
  fs.writeFileSync(path.join(dir, 'key.pem'), key);
  const child = spawn(process.execPath, [BIN], {
    env: {
      PATH: process.env.PATH, FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: path.join(dir, 'cert.pem'),
      FACE_SERVICE_KEY: path.join(dir, 'key.pem'), FACE_SERVICE_CLIENT_ID: CLIENT_ID,
      FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET, ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const service = { child, ca: cert, log: '' };
  service.ended = new Promise((resolve) => child.on('exit', (code, signal) => {
    fs.rmSync(dir, { recursive: true, force: true });
    resolve({ code, signal });
  }));
  service.saw = (pattern) => new Promise((resolve) => {
    const look = () => {
      const found = service.log.match(pattern);
      if (found) {
        child.stderr.off('data', look);
        resolve(found);
      }
    };
    child.stderr.on('data', look);
    look();
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { service.log += text; });
  return service;
}

test('bad settings stop it at once with status 2 and say which', async () => {
  const cases = [
    [{ FACE_SERVICE_WORKERS: '0' }, /FACE_SERVICE_WORKERS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_THREADS: 'many' }, /FACE_SERVICE_THREADS: not a whole number of at least 1: many/],
    [{ FACE_SERVICE_MAX_CONNECTIONS: '-1' }, /FACE_SERVICE_MAX_CONNECTIONS/],
    [{ FACE_SERVICE_CLIENT_SECRET: '' }, /FACE_SERVICE_CLIENT_SECRET is not set/],
  ];
  for (const [env, message] of cases) {
    const service = run_service(env);
    const { code } = await service.ended;
    assert.equal(code, 2, service.log);
    assert.match(service.log, message);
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

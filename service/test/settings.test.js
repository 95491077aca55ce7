'use strict';
// The service's memory settings as a process meets them: the budget, the
// pool's shape that follows from it, and settings it refuses to start with.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { make_cert, CLIENT_ID, CLIENT_SECRET } = require('./helpers');

const BIN = path.join(__dirname, '..', 'bin', 'face-service.js');

// Runs the service with ENV until it listens (then stops it) or ends:
// { code, log, children } (CHILDREN: the environment of each process it
// had started, read as it listened).
function run(env) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-settings-'));
  const { cert, key } = make_cert();
  fs.writeFileSync(path.join(dir, 'cert.pem'), cert);
  fs.writeFileSync(path.join(dir, 'key.pem'), key);
  const child = spawn(process.execPath, [BIN], {
    env: {
      PATH: process.env.PATH, FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: path.join(dir, 'cert.pem'),
      FACE_SERVICE_KEY: path.join(dir, 'key.pem'), FACE_SERVICE_CLIENT_ID: CLIENT_ID,
      FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET, FACE_SERVICE_THREADS: '1', ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  let stopped = false;
  let children = null;
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    log += text;
    if (!stopped && /listening on/.test(log)) {
      stopped = true;
      children = fs.readFileSync(`/proc/${child.pid}/task/${child.pid}/children`, 'utf8').trim().split(/\s+/)
        .filter(Boolean).map((pid) => fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0'));
      child.kill('SIGTERM');
    }
  });
  return new Promise((resolve) => child.on('close', (code) => {
    fs.rmSync(dir, { recursive: true, force: true });
    resolve({ code, log, children });
  }));
}

test('settings past the memory budget, or that contradict each other, stop it with status 2 and say why', async () => {
  const cases = [
    [{ FACE_SERVICE_MEMORY: '2G', FACE_SERVICE_WORKERS: '3' },
      /face-service: the worst case of these settings, 2\.\d\d GB, exceeds FACE_SERVICE_MEMORY \(2\.00 GB\) by 0\.\d\d GB: .*FACE_SERVICE_WORKERS 3 × \d\.\d\d GB .*FACE_SERVICE_MAX_WAITING 0\b/],
    [{ FACE_SERVICE_MEMORY: '2G', FACE_SERVICE_MAX_WAITING: '12', FACE_SERVICE_MAX_BODY: '104857600' },
      /exceeds FACE_SERVICE_MEMORY \(2\.00 GB\) by \d\.\d\d GB: .*FACE_SERVICE_MAX_WAITING 12\) × 3\.75 × FACE_SERVICE_MAX_BODY 104857600 bytes/],
    [{ FACE_SERVICE_MEMORY: '500M' }, /exceeds FACE_SERVICE_MEMORY \(0\.49 GB\) by 0\.\d\d GB: .*FACE_SERVICE_WORKERS 1 ×/],
    [{ FACE_SERVICE_MEMORY: 'lots' }, /FACE_SERVICE_MEMORY: not a number of bytes .*: lots/],
    [{ FACE_SERVICE_MIN_WORKERS: '3', FACE_SERVICE_WORKERS: '2' }, /FACE_SERVICE_MIN_WORKERS \(3\) is more than FACE_SERVICE_WORKERS \(2\)/],
    [{ FACE_SERVICE_MIN_WORKERS: '0' }, /FACE_SERVICE_MIN_WORKERS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_IDLE_SECONDS: '0' }, /FACE_SERVICE_IDLE_SECONDS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_COMPARE_SECONDS: '1.5' }, /FACE_SERVICE_COMPARE_SECONDS: not a whole number of at least 1: 1\.5/],
  ];
  const ended = await Promise.all(cases.map(([env]) => run(env)));
  cases.forEach(([env, message], i) => {
    assert.equal(ended[i].code, 2, `${JSON.stringify(env)}: ${ended[i].log}`);
    assert.match(ended[i].log, message);
    assert.equal(ended[i].log.trim().split('\n').length, 1, ended[i].log);
  });
});

test('without the pool\'s settings, the most workers and waiting slots follow from the budget', async () => {
  const { code, log } = await run({ FACE_SERVICE_MEMORY: '3G' });
  assert.equal(code, 0, log);
  // 3 GB: three workers at their peak, their bodies and eight waiting
  // fit; a fourth worker would not. One is loaded before the port opens.
  assert.match(log, /\(1 to 3 comparison threads of 1 wasm threads each\); 8 may wait; worst case 2\.\d\d GB of a budget of 3\.00 GB/);
});

test('the service runs with the allocator\'s mmap threshold fixed, starting itself once more only when it is not set', async () => {
  const [plain, set] = await Promise.all([
    run({ FACE_SERVICE_WORKERS: '1' }),
    run({ FACE_SERVICE_WORKERS: '1', MALLOC_MMAP_THRESHOLD_: '262144' }),
  ]);
  assert.equal(plain.code, 0, plain.log);
  assert.equal(plain.children.length, 1, plain.log);
  assert.ok(plain.children[0].includes('MALLOC_MMAP_THRESHOLD_=131072'));
  assert.match(plain.log, /stopped\n$/); // the signal reached it, once
  assert.equal(set.code, 0, set.log);
  assert.deepEqual(set.children, []);
});

test('the process the service started itself as goes when the first one is killed outright', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-settings-'));
  const { cert, key } = make_cert();
  fs.writeFileSync(path.join(dir, 'cert.pem'), cert);
  fs.writeFileSync(path.join(dir, 'key.pem'), key);
  const first = spawn(process.execPath, [BIN], {
    env: {
      PATH: process.env.PATH, FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: path.join(dir, 'cert.pem'),
      FACE_SERVICE_KEY: path.join(dir, 'key.pem'), FACE_SERVICE_CLIENT_ID: CLIENT_ID,
      FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET, FACE_SERVICE_THREADS: '1', FACE_SERVICE_WORKERS: '1',
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let second;
  try {
    let log = '';
    first.stderr.setEncoding('utf8');
    await new Promise((resolve, reject) => {
      first.stderr.on('data', (text) => { log += text; if (/listening on/.test(log)) resolve(); });
      first.on('close', () => reject(new Error(`ended before it listened: ${log}`)));
    });
    [second] = fs.readFileSync(`/proc/${first.pid}/task/${first.pid}/children`, 'utf8').trim().split(/\s+/);
    assert.ok(second, 'no second process');
    first.kill('SIGKILL');
    let gone = false;
    for (let i = 0; i < 100 && !gone; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      gone = !fs.existsSync(`/proc/${second}`) || / Z /.test(fs.readFileSync(`/proc/${second}/stat`, 'utf8'));
    }
    assert.ok(gone, `process ${second} still runs 5 s after the first was killed`);
  } finally {
    first.kill('SIGKILL');
    try {
      if (second)
        process.kill(Number(second), 'SIGKILL');
    } catch {}
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

'use strict';
// Memory given back after a flood of connections: when it trims, what it
// says, and that the native trim gives freed heap memory back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');

const { give_back, load_trim, FLOOD } = require('../src/admin/give_back');
const { run_service } = require('./helpers');

// A server that only emits 'connection' as the test opens connections,
// and counts those open (held) until the test closes them.
function fake_server() {
  const server = new EventEmitter();
  server.held = 0;
  server.held_now = () => server.held;
  server.open = (n) => {
    for (let i = 0; i < n; i++) {
      server.held++;
      server.emit('connection', new EventEmitter());
    }
  };
  server.close_some = (n) => {
    server.held -= Math.min(n, server.held);
  };
  return server;
}

// Each step: ['open', n], ['close', n], or ['check', trimmed?]; the
// lines logged, as patterns.
const CASES = [
  { name: 'a flood that has closed is trimmed once',
    steps: [['open', 150], ['close', 150], ['check', true], ['check', false]],
    lines: [/^150 connections closed since the most open at once: memory given back in \d+ ms, \d+ MB to \d+ MB$/] },
  { name: 'one short of a flood is not',
    steps: [['open', FLOOD], ['close', FLOOD - 1], ['check', false], ['close', 1], ['check', true]],
    lines: [new RegExp(`^${FLOOD} connections closed`)] },
  { name: 'a steady load of one connection after another never is',
    steps: [...Array.from({ length: 500 }, () => [['open', 1], ['close', 1]]).flat(), ['check', false]],
    lines: [] },
  { name: 'a flood still open is not, and the peak counts from the last trim',
    steps: [['open', 300], ['check', false], ['close', 120], ['check', true], ['close', 99], ['check', false],
      ['close', 1], ['check', true]],
    lines: [/^120 connections closed/, /^100 connections closed/] },
  { name: 'without the native trim, it says so once',
    trim: null, why: 'native/build/trim.node: not built',
    steps: [['open', 200], ['close', 200], ['check', true], ['open', 200], ['close', 200], ['check', true]],
    lines: [/^200 connections closed since the most open at once: memory not given back \(native\/build\/trim\.node: not built\)$/] },
];

for (const c of CASES) {
  test(`give_back: ${c.name}`, () => {
    const server = fake_server();
    const lines = [];
    let trims = 0;
    const trim = c.trim === null ? null : () => { trims++; return true; };
    const watch = give_back(server, server.held_now, { log: (line) => lines.push(line), trim, why: c.why, check_ms: 3600e3 });
    let expected = 0;
    try {
      for (const [what, n] of c.steps) {
        if (what === 'open')
          server.open(n);
        else if (what === 'close')
          server.close_some(n);
        else {
          assert.equal(watch.check(), n);
          expected += n && trim ? 1 : 0;
          assert.equal(trims, expected);
        }
      }
      assert.equal(lines.length, c.lines.length, lines.join('\n'));
      c.lines.forEach((pattern, i) => assert.match(lines[i], pattern));
    } finally {
      watch.stop();
    }
  });
}

// The check's timer: stopped when the server closes, and never what keeps
// a process running (the service ends when its server does).
test('give_back: its timer stops with the server and holds no process open', async () => {
  const server = fake_server();
  let trims = 0;
  give_back(server, server.held_now, { trim: () => { trims++; return true; }, check_ms: 5 });
  server.emit('close');
  server.open(FLOOD * 2);
  server.close_some(FLOOD * 2);
  await new Promise((resolve) => setTimeout(resolve, 60));
  assert.equal(trims, 0, 'checked after the server closed');
  const script = `
    const { EventEmitter } = require('node:events');
    require(${JSON.stringify(path.join(__dirname, '..', 'src', 'admin', 'give_back.js'))})
      .give_back(new EventEmitter(), () => 0, { trim: () => true, check_ms: 60e3 });`;
  // Ends at once by itself; a timer that held it would run into the limit.
  execFileSync(process.execPath, ['-e', script], { timeout: 10e3 });
});

// Without a C compiler the install goes on, says why, and builds nothing.
test('native/build.sh without a C compiler: said, and the install goes on', () => {
  const built = path.join(__dirname, '..', 'native', 'build', 'trim.node');
  const before = fs.existsSync(built) ? fs.statSync(built).mtimeMs : null;
  const run = spawnSync('sh', [path.join(__dirname, '..', 'native', 'build.sh')],
    { env: { PATH: process.env.PATH, CC: 'no-such-compiler' }, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, 'face-service: no C compiler (no-such-compiler): native/build/trim.node not built\n');
  assert.equal(fs.existsSync(built) ? fs.statSync(built).mtimeMs : null, before);
});

test('load_trim names the file and the cause when the module is not there', () => {
  const loaded = load_trim(path.join(__dirname, '..', 'native', 'build', 'no-such.node'));
  assert.equal(loaded.trim, null);
  assert.equal(loaded.why, 'native/build/no-such.node: not built: npm ci builds it where a C compiler is');
});

// A process of its own: 120 MB in buffers below the allocator's mmap
// threshold, one kept past them so that the heap's top cannot shrink, the
// rest freed: the trim must give most of it back.
test('the native trim gives freed heap memory back', { skip: process.platform !== 'linux' && 'glibc only' }, () => {
  const loaded = load_trim();
  assert.ok(loaded.trim, loaded.why);
  const script = `
    const { trim } = require(${JSON.stringify(path.join(__dirname, '..', 'native', 'build', 'trim.node'))});
    let held = Array.from({ length: 2000 }, () => Buffer.allocUnsafeSlow(60 << 10).fill(1));
    const pin = Buffer.allocUnsafeSlow(4096).fill(2);
    held = null;
    globalThis.gc();
    setTimeout(() => {
      const before = process.memoryUsage.rss();
      const released = trim();
      const after = process.memoryUsage.rss();
      console.log(JSON.stringify({ before, after, released, pin: pin[0] }));
    }, 200);`;
  const figures = JSON.parse(execFileSync(process.execPath, ['--expose-gc', '-e', script], {
    env: { PATH: process.env.PATH, MALLOC_MMAP_THRESHOLD_: String(128 << 10) }, encoding: 'utf8',
  }));
  assert.equal(figures.released, true);
  assert.ok(figures.before - figures.after > 60 * 2 ** 20,
    `given back ${((figures.before - figures.after) / 2 ** 20).toFixed(0)} MB of 117 freed`);
});

// The service's own program: 150 TLS connections, handshakes done, then
// closed; within its check period and a little more it says what it gave
// back.
test('the service gives memory back after a flood of connections closes', async () => {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '2' });
  try {
    const [, port] = await Promise.race([service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+) /),
      service.ended.then(() => assert.fail(`ended: ${service.log}`))]);
    const sockets = await Promise.all(Array.from({ length: 150 }, () => new Promise((resolve, reject) => {
      const socket = tls.connect({ host: '127.0.0.1', port: Number(port), servername: 'localhost', ca: service.ca },
        () => resolve(socket));
      socket.on('error', reject);
    })));
    for (const socket of sockets)
      socket.destroy();
    const limit = new Promise((resolve) => setTimeout(resolve, 25e3).unref());
    const said = await Promise.race([service.saw(/(\d+) connections closed since the most open at once: memory given back in \d+ ms, (\d+) MB to (\d+) MB/), limit]);
    assert.ok(said, `nothing said within 25 s:\n${service.log}`);
    assert.equal(Number(said[1]), 150);
    assert.ok(Number(said[3]) <= Number(said[2]), said[0]);
  } finally {
    service.child.kill('SIGTERM');
    await service.ended;
  }
});

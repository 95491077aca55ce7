'use strict';
// The service's memory settings as a process meets them: the budget, the
// pool's shape that follows from it, and settings it refuses to start with.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { spawnSync } = require('node:child_process');

const { run_service, request, token_target, MATCH, CLIENT_SECRET } = require('./helpers');

// Runs the service with ENV until it listens (then stops it) or ends:
// { code, log, children } (CHILDREN: the environment of each process it
// had started, read as it listened). PREFIX runs it through unshare or
// the like.
async function run(env, prefix) {
  const service = run_service({ FACE_SERVICE_THREADS: '1', ...env }, prefix);
  const { child } = service;
  let children = null;
  service.saw(/listening on/).then(() => {
    children = started_by(child.pid).map((pid) => fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0'));
    child.kill('SIGTERM');
  });
  const { code } = await service.ended;
  await service.closed;
  return { code, log: service.log, children };
}

// The processes PID has started.
function started_by(pid) {
  return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean);
}

test('settings past the memory budget, or that contradict each other, stop it with status 2 and say why', async () => {
  const cases = [
    [{ FACE_SERVICE_MEMORY: '2G', FACE_SERVICE_WORKERS: '3' },
      /face-service: the worst case of these settings, 2\.\d\d GB, exceeds FACE_SERVICE_MEMORY \(2\.00 GB\) by 0\.\d\d GB: .*FACE_SERVICE_WORKERS 3 × \d\.\d\d GB .*FACE_SERVICE_MAX_WAITING 0\b/],
    [{ FACE_SERVICE_MEMORY: '2G', FACE_SERVICE_MAX_WAITING: '12', FACE_SERVICE_MAX_BODY: '104857600' },
      /exceeds FACE_SERVICE_MEMORY \(2\.00 GB\) by \d\.\d\d GB: .*FACE_SERVICE_MAX_WAITING 12\) × 3\.75 × FACE_SERVICE_MAX_BODY 104857600 bytes/],
    [{ FACE_SERVICE_MEMORY: '500M' }, /exceeds FACE_SERVICE_MEMORY \(0\.49 GB\) by 0\.\d\d GB: .*FACE_SERVICE_WORKERS 1 ×.*; the least these settings need, 0\.86 GB \(one comparison thread, no waiting slot and 64 connections where not set\)$/m],
    [{ FACE_SERVICE_MEMORY: 'lots' }, /FACE_SERVICE_MEMORY: not a number of bytes .*: lots/],
    [{ FACE_SERVICE_MIN_WORKERS: '3', FACE_SERVICE_WORKERS: '2' }, /FACE_SERVICE_MIN_WORKERS \(3\) is more than FACE_SERVICE_WORKERS \(2\)/],
    [{ FACE_SERVICE_MIN_WORKERS: '0' }, /FACE_SERVICE_MIN_WORKERS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_IDLE_SECONDS: '0' }, /FACE_SERVICE_IDLE_SECONDS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_COMPARE_SECONDS: '1.5' }, /FACE_SERVICE_COMPARE_SECONDS: not a whole number of at least 1: 1\.5/],
    [{ FACE_SERVICE_QUEUE_SECONDS: '0' }, /FACE_SERVICE_QUEUE_SECONDS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_BODY_SECONDS: 'long' }, /FACE_SERVICE_BODY_SECONDS: not a whole number of at least 1: long/],
    [{ FACE_SERVICE_QUEUE_LENGTH: '-1' }, /FACE_SERVICE_QUEUE_LENGTH: not a whole number of at least 0: -1/],
    [{ FACE_SERVICE_BODY_FIRST_BYTE_SECONDS: '0' }, /FACE_SERVICE_BODY_FIRST_BYTE_SECONDS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_BODY_MIN_RATE: 'slow' }, /FACE_SERVICE_BODY_MIN_RATE: not a whole number of at least 0: slow/],
    [{ FACE_SERVICE_BODIES_PER_ADDRESS: '0' }, /FACE_SERVICE_BODIES_PER_ADDRESS: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_BODIES_PER_TOKEN: '0' }, /FACE_SERVICE_BODIES_PER_TOKEN: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_FAILURES_GLOBAL_PER_SECOND: '0' }, /FACE_SERVICE_FAILURES_GLOBAL_PER_SECOND: not a whole number of at least 1: 0/],
    [{ FACE_SERVICE_TRUSTED_PROXIES: '127.0.0.1,nginx.local' }, /^face-service: FACE_SERVICE_TRUSTED_PROXIES: not an address or a prefix: nginx\.local\n$/],
    [{ FACE_SERVICE_TRUSTED_PROXIES: '10.0.0.0/33' }, /FACE_SERVICE_TRUSTED_PROXIES: not an address or a prefix: 10\.0\.0\.0\/33/],
    [{ FACE_SERVICE_PROXY_PROTOCOL: 'yes', FACE_SERVICE_TRUSTED_PROXIES: '127.0.0.1' }, /^face-service: FACE_SERVICE_PROXY_PROTOCOL: on or off, not yes\n$/],
    [{ FACE_SERVICE_PROXY_PROTOCOL: 'on' }, /^face-service: FACE_SERVICE_PROXY_PROTOCOL is on, but FACE_SERVICE_TRUSTED_PROXIES names no proxy/],
    // Values that would start it and then fail its own work: tokens it
    // refuses itself or that never expire, timers past Node's longest
    // (which fire at once), bodies past V8's longest string.
    [{ FACE_SERVICE_TOKEN_LIFETIME: '10000000000000' }, /^face-service: FACE_SERVICE_TOKEN_LIFETIME: 10000000000000 is more than 31536000 seconds \(a year\): a token must expire\n$/],
    [{ FACE_SERVICE_TOKEN_LIFETIME: '31536001' }, /FACE_SERVICE_TOKEN_LIFETIME: 31536001 is more than 31536000/],
    [{ FACE_SERVICE_COMPARE_SECONDS: '2147484' }, /FACE_SERVICE_COMPARE_SECONDS: 2147484 is more than 2147483 seconds \(24 days\), the longest wait Node can time/],
    [{ FACE_SERVICE_IDLE_SECONDS: '1e10' }, /FACE_SERVICE_IDLE_SECONDS: 1e10 is more than 2147483 seconds/],
    [{ FACE_SERVICE_DRAIN_SECONDS: '2147484' }, /FACE_SERVICE_DRAIN_SECONDS: 2147484 is more than 2147483 seconds/],
    [{ FACE_SERVICE_MAX_BODY: String((256 << 20) + 1) }, /FACE_SERVICE_MAX_BODY: 268435457 is more than 268435456 bytes \(256 MiB\): a body is parsed as one string/],
    [{ FACE_SERVICE_PORT: '65536' }, /FACE_SERVICE_PORT: 65536 is more than 65535, the highest TCP port/],
    [{ FACE_SERVICE_ADMIN_PORT: '70000' }, /FACE_SERVICE_ADMIN_PORT: 70000 is more than 65535/],
    [{ FACE_SERVICE_FAILURE_BURST: '0' }, /FACE_SERVICE_FAILURE_BURST: not a whole number of at least 1: 0/],
    // The secret from a file: one of the two settings, and a good secret.
    [{ FACE_SERVICE_CLIENT_SECRET_FILE: '/nonexistent/secret' }, /FACE_SERVICE_CLIENT_SECRET and FACE_SERVICE_CLIENT_SECRET_FILE are both set; set one/],
    [{ FACE_SERVICE_CLIENT_SECRET: '', FACE_SERVICE_CLIENT_SECRET_FILE: '/nonexistent/secret' }, /^face-service: FACE_SERVICE_CLIENT_SECRET_FILE: \/nonexistent\/secret: ENOENT/],
    [{ FACE_SERVICE_CLIENT_SECRET: '', FACE_SERVICE_CLIENT_SECRET_FILE: __filename.replace(/[^/]*$/, 'fixtures/short-secret') },
      /FACE_SERVICE_CLIENT_SECRET_FILE: \S*short-secret: shorter than 16 characters/],
  ];
  const ended = await Promise.all(cases.map(([env]) => run(env)));
  cases.forEach(([env, message], i) => {
    assert.equal(ended[i].code, 2, `${JSON.stringify(env)}: ${ended[i].log}`);
    assert.match(ended[i].log, message);
    assert.equal(ended[i].log.trim().split('\n').length, 1, ended[i].log);
  });
});

test('without the pool\'s settings, the most workers and waiting slots follow from the budget', async () => {
  const { code, log } = await run({ FACE_SERVICE_MEMORY: '3G', FACE_SERVICE_MAX_CONNECTIONS: '1024' });
  assert.equal(code, 0, log);
  // 3 GB: three workers at their peak, their bodies and eight waiting
  // fit beside 1024 connections; a fourth worker would not. One is loaded
  // before the port opens.
  assert.match(log, /\(1 to 3 comparison threads of 1 wasm threads each\); 8 may wait, 1024 in the queue; worst case 2\.\d\d GB of a budget of 3\.00 GB/);
});

// A fixture cgroup tree mounted over /sys/fs/cgroup in a mount namespace
// of the service's own (the machine's cgroups are only read, never
// written), its limit and usage at the root, which the service's place in
// any cgroup (v1 or v2) reaches by its ancestors: the prefix that runs it
// there, and a function that removes the fixture.
function cgroup_fixture(limit, usage) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-cgroup-'));
  const files = { 'cgroup.controllers': 'memory\n', 'memory.max': limit, 'memory.current': usage,
    'memory/memory.limit_in_bytes': limit, 'memory/memory.usage_in_bytes': usage };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), `${text}\n`);
  }
  return {
    prefix: ['unshare', '--mount', '--', 'sh', '-c', 'mount --bind "$0" /sys/fs/cgroup && exec "$@"', dir],
    remove: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
}

const unshare = spawnSync('unshare', ['--mount', 'true']);
const no_namespace = unshare.error || unshare.status !== 0 ?
  `cannot make a mount namespace here (unshare --mount: ${unshare.error ? unshare.error.message : String(unshare.stderr).trim()}); run as root` : false;

test('in a cgroup with a limit the budget is the limit less the margin; a limit too small for the defaults lowers them, one line says so; below the least it refuses, naming it', { skip: no_namespace }, async () => {
  const MiB = 1 << 20;
  const cases = [
    // name, limit, usage, env, status, what the log must say
    ['4 GiB, the cgroup holding little: the floor of 64 MiB left out', 4096 * MiB, 10 * MiB, {}, 0,
      [/worst case \d\.\d\d GB of a budget of 3\.94 GB \(4\.00 GB found: the cgroup's limit, less a margin of 0\.06 GB\)/]],
    ['4 GiB, 1.5 GiB held by others: that left out', 4096 * MiB, 1536 * MiB, {}, 0,
      [/ of a budget of 2\.[56]\d GB \(4\.00 GB found: the cgroup's limit, less a margin of 1\.[34]\d GB\)/]],
    ['1 GiB: one worker, no waiting slot, fewer connections, said in one line', 1024 * MiB, 10 * MiB, {}, 0,
      [/^face-service: fewer than the defaults, to fit a budget of 0\.94 GB: (FACE_SERVICE_WORKERS 1 \(not \d+\), )?FACE_SERVICE_MAX_WAITING 0 \(not 8\), FACE_SERVICE_MAX_CONNECTIONS \d{3} \(not 2048\)$/m,
        /\(1 comparison threads of 1 wasm threads each\); 0 may wait, \d+ in the queue; worst case 0\.9\d GB of a budget of 0\.94 GB/]],
    ['the same, FACE_SERVICE_MAX_CONNECTIONS given: not lowered, so refused', 1024 * MiB, 10 * MiB,
      { FACE_SERVICE_MAX_CONNECTIONS: '2048' }, 2,
      [/^face-service: 1\.00 GB found \(the cgroup's limit\) less a margin of 0\.06 GB leaves 0\.94 GB, less than the least these settings need, 1\.0\d GB \(one comparison thread, no waiting slot and 64 connections where not set\): .*FACE_SERVICE_MAX_CONNECTIONS 2048 × 100 KB; so a limit of 11\d\d MiB at the least\n$/]],
    ['800 MiB: below the least, refused in one line naming it', 800 * MiB, 10 * MiB, {}, 2,
      [/^face-service: 0\.78 GB found \(the cgroup's limit\) less a margin of 0\.06 GB leaves 0\.72 GB, less than the least these settings need, 0\.86 GB \(one comparison thread, no waiting slot and 64 connections where not set\): 0\.16 GB for the process itself \+ FACE_SERVICE_WORKERS 1 × .* \+ FACE_SERVICE_MAX_CONNECTIONS 64 × 100 KB; so a limit of 946 MiB at the least\n$/]],
    ['FACE_SERVICE_MEMORY given overrides the limit', 1024 * MiB, 10 * MiB, { FACE_SERVICE_MEMORY: '3G' }, 0,
      [/ of a budget of 3\.00 GB \(FACE_SERVICE_MEMORY\)/]],
  ];
  const fixtures = cases.map(([, limit, usage]) => cgroup_fixture(limit, usage));
  try {
    const ended = await Promise.all(cases.map(([, , , env], i) => run(env, fixtures[i].prefix)));
    cases.forEach(([name, , , , status, said], i) => {
      assert.equal(ended[i].code, status, `${name}: ${ended[i].log}`);
      for (const pattern of said)
        assert.match(ended[i].log, pattern, name);
    });
  } finally {
    fixtures.forEach((f) => f.remove());
  }
});

test('on the host, without a cgroup limit, the budget is half the memory found', { skip: no_namespace }, async () => {
  const f = cgroup_fixture('max', '0');
  try {
    const { code, log } = await run({}, f.prefix);
    const half = (os.totalmem() / 2 / 1024 ** 3).toFixed(2);
    assert.equal(code, 0, log);
    assert.match(log, new RegExp(` of a budget of ${half} GB \\(half of \\d+\\.\\d\\d GB found: the host\\)`));
  } finally {
    f.remove();
  }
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
  const service = run_service({ FACE_SERVICE_THREADS: '1', FACE_SERVICE_WORKERS: '1' });
  let second;
  try {
    await Promise.race([service.saw(/listening on/),
      service.ended.then(() => assert.fail(`ended before it listened: ${service.log}`))]);
    [second] = started_by(service.child.pid);
    assert.ok(second, 'no second process');
    service.child.kill('SIGKILL');
    let gone = false;
    for (let i = 0; i < 100 && !gone; i++) {
      await new Promise((resolve) => setTimeout(resolve, 50));
      gone = !fs.existsSync(`/proc/${second}`) || / Z /.test(fs.readFileSync(`/proc/${second}/stat`, 'utf8'));
    }
    assert.ok(gone, `process ${second} still runs 5 s after the first was killed`);
  } finally {
    service.child.kill('SIGKILL');
    try {
      if (second)
        process.kill(Number(second), 'SIGKILL');
    } catch {}
  }
});

test('a token lifetime of a year starts it, and the tokens it issues are good; the secret may come from a file', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-secret-'));
  const secret = path.join(dir, 'secret');
  fs.writeFileSync(secret, `${CLIENT_SECRET}\n`, { mode: 0o600 });
  const service = run_service({
    FACE_SERVICE_THREADS: '1', FACE_SERVICE_WORKERS: '1', FACE_SERVICE_TOKEN_LIFETIME: '31536000',
    FACE_SERVICE_CLIENT_SECRET: '', FACE_SERVICE_CLIENT_SECRET_FILE: secret,
  });
  try {
    const [, port] = await Promise.race([service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/),
      service.ended.then(() => assert.fail(`ended: ${service.log}`))]);
    service.port = Number(port);
    const issued = await request(service, 'GET', token_target());
    assert.equal(issued.status, 200, issued.text);
    assert.equal(issued.body.expires_in, 31536000);
    // Past the token check: the empty body is what is refused.
    const used = await request(service, 'POST', `${MATCH}?access_token=${issued.body.access_token}`, '');
    assert.equal(used.body.error_code, 10, used.text);
    assert.ok(!service.log.includes(CLIENT_SECRET), service.log);
  } finally {
    service.child.kill('SIGTERM');
    await service.ended;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

'use strict';
// The memory found (host or cgroup, read from fixture directories standing
// in for /sys/fs/cgroup and /proc/self/cgroup) and the budget that follows.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { cgroup_limit, memory_found } = require('../src/pool/memory');
const budget = require('../src/pool/budget');

const GB = 1024 ** 3;
const MB = 1024 ** 2;

// A fixture tree: FILES maps paths (under the root, or 'self' for the
// stand-in of /proc/self/cgroup) to their text.
function fixture(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'face-cgroup-'));
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(root, name === 'self' ? 'self-cgroup' : path.join('fs', name));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
  }
  fs.mkdirSync(path.join(root, 'fs'), { recursive: true });
  return { root: path.join(root, 'fs'), self: path.join(root, 'self-cgroup'), remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

const V1_SELF = '9:name=systemd:/\n4:memory:/box/job\n1:cpu,cpuacct:/\n';
const V1_NONE = '9223372036854771712\n';

test('the cgroup\'s memory limit, v1 and v2, its ancestors\' too, "max" and missing files meaning none', () => {
  const cases = [
    ['v2 at the root', { self: '0::/app.slice/face.service\n', 'cgroup.controllers': 'memory\n',
      'app.slice/face.service/memory.max': '2147483648\n' }, 2 * GB],
    ['v2 "max" everywhere', { self: '0::/app.slice/face.service\n', 'cgroup.controllers': 'memory\n',
      'app.slice/face.service/memory.max': 'max\n', 'app.slice/memory.max': 'max\n' }, null],
    ['v2: the parent\'s limit is lower', { self: '0::/app.slice/face.service\n', 'cgroup.controllers': 'memory\n',
      'app.slice/face.service/memory.max': 'max\n', 'app.slice/memory.max': '1073741824\n' }, 1 * GB],
    ['v2: a limit of its own, and a lower one of the parent\'s', { self: '0::/app.slice/face.service\n', 'cgroup.controllers': 'memory\n',
      'app.slice/face.service/memory.max': '2147483648\n', 'app.slice/memory.max': '1073741824\n' }, 1 * GB],
    ['v1: a limit of its own, and a lower one two levels up', { self: V1_SELF, 'memory/box/job/memory.limit_in_bytes': '1073741824\n',
      'memory/box/memory.limit_in_bytes': V1_NONE, 'memory/memory.limit_in_bytes': '536870912\n' }, 512 * MB],
    ['v2 on a hybrid system, under unified/', { self: `${V1_SELF}0::/user.slice\n`, 'unified/cgroup.controllers': '',
      'unified/user.slice/memory.max': '3221225472\n', 'memory/box/job/memory.limit_in_bytes': V1_NONE }, 3 * GB],
    ['v1', { self: V1_SELF, 'memory/box/job/memory.limit_in_bytes': '536870912\n',
      'memory/box/memory.limit_in_bytes': V1_NONE, 'memory/memory.limit_in_bytes': V1_NONE }, 512 * MB],
    ['v1 without a limit', { self: V1_SELF, 'memory/box/job/memory.limit_in_bytes': V1_NONE }, null],
    ['v1, the controller listed with others', { self: '4:cpu,memory:/x\n', 'memory/x/memory.limit_in_bytes': '1000000000\n' }, 1e9],
    ['v1: the place named, its files missing (another namespace)', { self: V1_SELF }, null],
    ['no cgroup file at all', {}, null],
    ['an unreadable line, and a limit that is not a number', { self: 'garbage\n0::/\n', 'cgroup.controllers': '', 'memory.max': 'lots\n' }, null],
  ];
  for (const [name, files, expected] of cases) {
    const f = fixture(files);
    try {
      const found = cgroup_limit(f.root, f.self);
      assert.equal(found === null ? null : found.bytes, expected, name);
    } finally {
      f.remove();
    }
  }
});

test('the memory found is the smaller of the host\'s and the cgroup\'s', () => {
  const f = fixture({ self: '0::/a\n', 'cgroup.controllers': '', 'a/memory.max': String(4 * GB) });
  try {
    assert.deepEqual(memory_found({ host: 24 * GB, root: f.root, self: f.self, status: '/nonexistent' }),
      { bytes: 4 * GB, from: 'the cgroup\'s limit', limited: true, in_use: null, own: null });
    assert.deepEqual(memory_found({ host: 2 * GB, root: f.root, self: f.self }),
      { bytes: 2 * GB, from: 'the host', limited: false, in_use: null, own: null });
  } finally {
    f.remove();
  }
  assert.deepEqual(memory_found({ host: 8 * GB, root: '/nonexistent', self: '/nonexistent' }),
    { bytes: 8 * GB, from: 'the host', limited: false, in_use: null, own: null });
});

test('the default shape follows the cores and the budget, and always fits it when it can', () => {
  const settings = { max_body: 20 << 20, max_connections: 256 };
  const worst = (shape) => budget.worst_case({ ...settings, ...shape }).bytes;
  const cases = [
    // cores, budget, given, workers, waiting, threads (undefined: the
    // plan's, a wide thread and a single one per core, see plan.test.js)
    [15, 12 * GB, {}, 16, 8, undefined],
    [15, 4 * GB, {}, 5, 4, undefined],
    [15, 1.5 * GB, {}, 1, 8, undefined],
    [15, 1 * GB, {}, 1, 1, undefined],
    [4, 12 * GB, {}, 5, 8, undefined],
    [2, 12 * GB, {}, 3, 8, undefined],
    [1, 12 * GB, {}, 1, 8, undefined],
    [15, 4 * GB, { workers: 1 }, 1, 8, undefined],
    [15, 4 * GB, { max_waiting: 20 }, 3, 20, undefined],
    // The wasm threads given: a worker per two cores, as before the plan.
    [15, 12 * GB, { threads: 1 }, 7, 8, 1],
    [15, 12 * GB, { threads: 4 }, 7, 8, 4],
    [15, 4 * GB, { threads: 4 }, 5, 4, 4],
    [2, 12 * GB, { threads: 2 }, 1, 8, 2],
  ];
  for (const [cores, bytes, given, workers, max_waiting, threads] of cases) {
    const shape = budget.default_shape({ ...settings, ...given }, bytes, cores);
    assert.deepEqual(shape, { workers, max_waiting, threads, max_connections: 256 }, `${cores} cores, ${bytes / GB} GB, ${JSON.stringify(given)}`);
    if (workers > 1 || max_waiting > 0)
      assert.ok(worst(shape) <= bytes, `${cores} cores, ${bytes / GB} GB: ${worst(shape)}`);
  }
  // One more worker or slot than chosen would not have fitted.
  const tight = budget.default_shape(settings, 4 * GB, 15);
  assert.ok(worst({ ...tight, workers: tight.workers + 1, max_waiting: 0 }) > 4 * GB);
});

test('settings past the budget are refused, naming each setting and the excess', () => {
  const settings = { workers: 7, max_waiting: 8, max_body: 20 << 20, max_connections: 256 };
  const { bytes } = budget.worst_case(settings);
  assert.equal(budget.over_budget(settings, bytes), null);
  const message = budget.over_budget(settings, bytes - 0.5 * GB);
  assert.match(message, new RegExp(`^the worst case of these settings, ${(bytes / GB).toFixed(2)} GB, exceeds FACE_SERVICE_MEMORY \\(${((bytes - 0.5 * GB) / GB).toFixed(2)} GB\\) by 0\\.50 GB: `));
  for (const name of ['FACE_SERVICE_WORKERS 7', 'FACE_SERVICE_MAX_WAITING 8', 'FACE_SERVICE_MAX_BODY 20971520', 'FACE_SERVICE_MAX_CONNECTIONS 256'])
    assert.ok(message.includes(name), `${name} in ${message}`);
});

test('the memory found in a cgroup with a limit carries what that cgroup holds and what this process does', () => {
  const status = 'Name:\tnode\nVmPeak:\t  900000 kB\nVmRSS:\t   51200 kB\nRssAnon:\t   30000 kB\n';
  const cases = [
    // name, files, in_use, own
    ['v2: memory.current of the cgroup that sets the limit, here the parent',
      { self: '0::/pod/face\n', 'cgroup.controllers': '', 'pod/memory.max': String(2 * GB), 'pod/memory.current': String(300 * MB),
        'pod/face/memory.max': 'max\n', 'pod/face/memory.current': String(100 * MB), status }, 300 * MB, 50 * MB],
    ['v1: memory.usage_in_bytes', { self: V1_SELF, 'memory/box/job/memory.limit_in_bytes': String(GB),
      'memory/box/job/memory.usage_in_bytes': String(80 * MB), status }, 80 * MB, 50 * MB],
    ['v1 in a container: the place named is not under the mount, whose root is the container\'s own cgroup',
      { self: '4:memory:/libpod_parent/libpod-0123\n', 'memory/memory.limit_in_bytes': String(2 * GB),
        'memory/memory.usage_in_bytes': String(70 * MB), status }, 70 * MB, 50 * MB],
    ['no usage file, no VmRSS line', { self: '0::/a\n', 'cgroup.controllers': '', 'a/memory.max': String(GB), status: 'Name:\tnode\n' }, null, null],
  ];
  for (const [name, files, in_use, own] of cases) {
    const f = fixture(files);
    try {
      const found = memory_found({ host: 24 * GB, root: f.root, self: f.self, status: path.join(f.root, 'status') });
      assert.equal(found.limited, true, name);
      assert.deepEqual([found.in_use, found.own], [in_use, own], name);
    } finally {
      f.remove();
    }
  }
});

test('the budget\'s default: half the host; in a cgroup, the limit less a measured margin, at least the floor', () => {
  const floor = budget.MARGIN_FLOOR;
  const cases = [
    // name, found, budget, margin
    ['the host: half', { bytes: 24 * GB, limited: false, in_use: null, own: null, from: 'the host' }, 12 * GB, null],
    ['a limit, the cgroup holding this process alone: the floor',
      { bytes: 2 * GB, limited: true, in_use: 60 * MB, own: 50 * MB, from: 'the cgroup\'s limit' }, 2 * GB - floor, floor],
    ['a limit, others holding 300 MB beside it: those 300 MB',
      { bytes: 2 * GB, limited: true, in_use: 350 * MB, own: 50 * MB, from: 'the cgroup\'s limit' }, 2 * GB - 300 * MB, 300 * MB],
    ['a limit, nothing known of what is held: the floor',
      { bytes: 4 * GB, limited: true, in_use: null, own: null, from: 'the cgroup\'s limit' }, 4 * GB - floor, floor],
    ['a limit below the margin: nothing left',
      { bytes: 40 * MB, limited: true, in_use: 30 * MB, own: 20 * MB, from: 'the cgroup\'s limit' }, 0, floor],
  ];
  for (const [name, found, bytes, kept] of cases) {
    const planned = budget.default_budget(found);
    assert.equal(planned.bytes, bytes, name);
    assert.equal(planned.margin, kept, name);
    assert.match(planned.text, kept === null ? /^half of 24\.00 GB found: the host$/ :
      new RegExp(`found: the cgroup's limit, less a margin of ${(kept / GB).toFixed(2)} GB$`), name);
  }
});

test('a budget too small for the defaults lowers connections only once one worker and no waiting slot do not fit, down to the fewest; what was given is kept', () => {
  const body = 20 << 20;
  const base = { max_body: body };
  const one = budget.worst_case({ ...base, workers: 1, max_waiting: 0, max_connections: 0 }).bytes;
  const per = budget.CONNECTION_BYTES;
  const cases = [
    // name, given, budget, workers, waiting, connections
    ['room for the defaults\' connections', {}, one + 2048 * per, 1, 0, 2048],
    ['room for 1000 of them', {}, one + 1000 * per + per / 2, 1, 0, 1000],
    ['room for none: the fewest, which do not fit', {}, one, 1, 0, budget.MIN_CONNECTIONS],
    ['connections given are kept, even where they do not fit', { max_connections: 1024 }, one + 100 * per, 1, 0, 1024],
    ['a waiting slot given is kept, connections lowered instead', { max_waiting: 1 },
      one + budget.BODY_FACTOR * body + 500 * per, 1, 1, 500],
    ['two workers given: connections lowered for them', { workers: 2 },
      one + budget.WORKER_PEAK_BYTES + budget.BODY_FACTOR * body + 300 * per, 2, 0, 300],
  ];
  for (const [name, given, bytes, workers, max_waiting, max_connections] of cases) {
    const shape = budget.default_shape({ ...base, ...given }, bytes, 15, 2048);
    assert.deepEqual(shape, { workers, max_waiting, threads: undefined, max_connections }, name);
    if (max_connections > budget.MIN_CONNECTIONS && given.max_connections === undefined) {
      assert.ok(budget.worst_case({ ...base, ...shape }).bytes <= bytes, name);
      assert.ok(budget.worst_case({ ...base, ...shape, max_connections: max_connections + 1 }).bytes > bytes, name);
    }
  }
});

test('what a budget lowered below the defaults is named, with the default it replaces; what was given never', () => {
  const base = { max_body: 20 << 20 };
  const cases = [
    // name, given, budget, cores, named
    ['nothing lowered', {}, 14 * GB, 15, []],
    ['workers and waiting slots', {}, 2 * GB, 15, [/^FACE_SERVICE_WORKERS 2 \(not 16\)$/, /^FACE_SERVICE_MAX_WAITING 3 \(not 8\)$/]],
    ['everything', {}, 0.9 * GB, 15, [/^FACE_SERVICE_WORKERS 1 \(not 16\)$/, /^FACE_SERVICE_MAX_WAITING 0 \(not 8\)$/,
      /^FACE_SERVICE_MAX_CONNECTIONS \d+ \(not 2048\)$/]],
    ['given workers not named', { workers: 1 }, 0.9 * GB, 15, [/^FACE_SERVICE_MAX_WAITING 0 \(not 8\)$/,
      /^FACE_SERVICE_MAX_CONNECTIONS \d+ \(not 2048\)$/]],
    ['one core: one worker is the default, not a lowering', {}, 1.2 * GB, 1, [/^FACE_SERVICE_MAX_WAITING \d \(not 8\)$/]],
    ['two cores, wasm threads given: one worker is the default, not a lowering', { threads: 2 }, 1.2 * GB, 2,
      [/^FACE_SERVICE_MAX_WAITING \d \(not 8\)$/]],
    ['two cores by the plan: three workers are the default, two of them lowered', {}, 1.2 * GB, 2,
      [/^FACE_SERVICE_WORKERS 1 \(not 3\)$/, /^FACE_SERVICE_MAX_WAITING \d \(not 8\)$/]],
  ];
  for (const [name, given, bytes, cores, named] of cases) {
    const settings = { ...base, ...given };
    const found = budget.lowered(settings, budget.default_shape(settings, bytes, cores, 2048), cores, 2048);
    assert.equal(found.length, named.length, `${name}: ${found}`);
    named.forEach((pattern, i) => assert.match(found[i], pattern, name));
  }
});

test('the least one comparison needs: one worker, no waiting slot, the fewest connections, or what was given', () => {
  const base = { max_body: 20 << 20 };
  const least = budget.least_budget(base);
  assert.equal(least.bytes, budget.BASE_BYTES + budget.WORKER_PEAK_BYTES + budget.BODY_FACTOR * (20 << 20) +
    budget.MIN_CONNECTIONS * budget.CONNECTION_BYTES);
  assert.ok(least.terms.some((t) => t.includes(`FACE_SERVICE_MAX_CONNECTIONS ${budget.MIN_CONNECTIONS} `)), least.terms);
  // Below the least, the shape does not fit; at it, it does.
  const shape = budget.default_shape(base, least.bytes, 15, 2048);
  assert.equal(budget.over_budget({ ...base, ...shape }, least.bytes), null);
  assert.notEqual(budget.over_budget({ ...base, ...budget.default_shape(base, least.bytes - 1, 15, 2048) }, least.bytes - 1), null);
  assert.equal(budget.least_budget({ ...base, workers: 2, max_connections: 10 }).bytes,
    budget.BASE_BYTES + 2 * budget.WORKER_PEAK_BYTES + 2 * budget.BODY_FACTOR * (20 << 20) + 10 * budget.CONNECTION_BYTES);
});

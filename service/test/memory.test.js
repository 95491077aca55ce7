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
    assert.deepEqual(memory_found({ host: 24 * GB, root: f.root, self: f.self }), { bytes: 4 * GB, from: 'the cgroup\'s limit' });
    assert.deepEqual(memory_found({ host: 2 * GB, root: f.root, self: f.self }), { bytes: 2 * GB, from: 'the host' });
  } finally {
    f.remove();
  }
  assert.deepEqual(memory_found({ host: 8 * GB, root: '/nonexistent', self: '/nonexistent' }), { bytes: 8 * GB, from: 'the host' });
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
    assert.deepEqual(shape, { workers, max_waiting, threads }, `${cores} cores, ${bytes / GB} GB, ${JSON.stringify(given)}`);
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

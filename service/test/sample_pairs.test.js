'use strict';
// bin/sample-pairs.js: the sample pairs written into a folder it makes,
// and one line, no stack trace, when it cannot.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const BIN = path.join(__dirname, '..', 'bin', 'sample-pairs.js');
const run = (...args) => spawnSync(process.execPath, [BIN, ...args], { encoding: 'utf8' });

test('sample-pairs makes its folder and writes the two pairs; a folder it cannot make is one line and status 1', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sample-pairs-'));
  try {
    const target = path.join(dir, 'not', 'yet');
    const made = run(target);
    assert.deepEqual([made.status, made.stderr], [0, '']);
    const files = fs.readdirSync(target).sort();
    assert.deepEqual(files, ['different-1.jpg', 'different-2.jpg', 'same-1.jpg', 'same-2.jpg']);
    for (const file of files)
      assert.deepEqual([...fs.readFileSync(path.join(target, file)).subarray(0, 3)], [0xff, 0xd8, 0xff], file);
    const plain = path.join(dir, 'a-file');
    fs.writeFileSync(plain, '');
    for (const [where, cause] of [[path.join(plain, 'x'), 'a part of it is not a folder'], [plain, 'exists and is not a folder']]) {
      const failed = run(where);
      assert.deepEqual([failed.status, failed.stderr], [1, `sample-pairs: ${where}: ${cause}\n`]);
    }
    const usage = run();
    assert.deepEqual([usage.status, usage.stderr], [2, 'usage: sample-pairs DIR\n']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

#!/usr/bin/env node
'use strict';
// sample-pairs DIR: writes, from the face library's sample photos, two pairs
// of face photos into DIR (made if missing): same-1.jpg and same-2.jpg (one
// woman, two photos) and different-1.jpg and different-2.jpg (two people).
const fs = require('node:fs');
const path = require('node:path');

const samples = require('../src/model/samples');

const dir = process.argv[2];
if (!dir || process.argv.length > 3) {
  console.error('usage: sample-pairs DIR');
  process.exitCode = 2;
} else {
  let file = dir;
  try {
    fs.mkdirSync(dir, { recursive: true });
    for (const [kind, faces] of Object.entries(samples.PAIRS))
      faces.forEach((face, i) => {
        file = path.join(dir, `${kind}-${i + 1}.jpg`);
        fs.writeFileSync(file, samples.cut(face));
      });
  } catch (error) {
    // The system's words without Node's prefix: "EACCES: permission
    // denied, open 'x'" says less than the file and the cause.
    const cause = { ENOENT: 'no such file or directory', EACCES: 'permission denied', ENOTDIR: 'a part of it is not a folder',
      EEXIST: 'exists and is not a folder', EROFS: 'read-only file system', ENOSPC: 'no space left' }[error.code];
    console.error(`sample-pairs: ${file}: ${cause || error.message}`);
    process.exitCode = 1;
  }
}

#!/usr/bin/env node
'use strict';
// sample-pairs DIR: writes, from the face library's sample photos, two pairs
// of face photos into DIR: same-1.jpg and same-2.jpg (one woman, two
// photos) and different-1.jpg and different-2.jpg (two people).
const fs = require('node:fs');
const path = require('node:path');

const samples = require('../src/samples');

const dir = process.argv[2];
if (!dir) {
  console.error('usage: sample-pairs DIR');
  process.exitCode = 2;
} else {
  for (const [kind, faces] of Object.entries(samples.PAIRS))
    faces.forEach((face, i) => fs.writeFileSync(path.join(dir, `${kind}-${i + 1}.jpg`), samples.cut(face)));
}

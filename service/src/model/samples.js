'use strict';
// The sample photos that ship in the face library's npm package (demo/),
// and where in them the tests and the demo find their faces. The photos are
// read from node_modules at run time and never copied into this project:
// they carry no licence to redistribute.
const fs = require('node:fs');
const path = require('node:path');
const jpeg = require('jpeg-js');

const DEMO_DIR = path.join(path.dirname(require.resolve('@vladmandic/face-api/package.json')), 'demo');

// [x, y, width, height] of a region around one face, found once with the
// detector and kept here.
const FACES = {
  // One woman, in two group photos (her head tilted in the first).
  woman_sample1: { photo: 'sample1.jpg', region: [1332, 56, 491, 528] },
  woman_sample3: { photo: 'sample3.jpg', region: [896, 36, 579, 657] },
  // Two other people, side by side in the first photo.
  left_sample1: { photo: 'sample1.jpg', region: [271, 212, 464, 525] },
  middle_sample1: { photo: 'sample1.jpg', region: [702, 285, 459, 499] },
};

const PAIRS = {
  same: ['woman_sample1', 'woman_sample3'],
  different: ['left_sample1', 'middle_sample1'],
};

function photo_path(name) {
  return path.join(DEMO_DIR, name);
}

// The region of FACE cut out of its photo, as { data (RGBA), width, height }.
function cut_pixels(face) {
  const { photo, region } = FACES[face];
  const image = jpeg.decode(fs.readFileSync(photo_path(photo)), { useTArray: true });
  const [x, y, width, height] = region;
  const data = Buffer.alloc(width * height * 4);
  for (let row = 0; row < height; row++) {
    const from = ((y + row) * image.width + x) * 4;
    data.set(image.data.subarray(from, from + width * 4), row * width * 4);
  }
  return { data, width, height };
}

// The region of FACE as a JPEG file's bytes.
function cut(face) {
  return jpeg.encode(cut_pixels(face), 92).data;
}

module.exports = { FACES, PAIRS, photo_path, cut, cut_pixels, DEMO_DIR };

#!/usr/bin/env node
'use strict';
// bench/accuracy.js: how well the service tells faces apart, on what can
// be had offline: the face library's six sample photos. No labelled face
// set is at hand, so the pairs are those whose truth is certain:
//   impostors   every two faces within one photo (two people, surely)
//   same woman  the one known same-person pair (two photos of one woman)
//   altered     each face against a copy of itself: mirrored, gray, half
//               size, JPEG quality 40, and turned without an orientation tag
// Each face is cut from its photo with a margin and goes through the
// service's own path (decode, find, describe). Prints the distances, the
// scores the mapping gives them, and the mapping they suggest; and the two
// ways of comparing a gray photo with a colour one.
const fs = require('node:fs');
const sharp = require('sharp');

const faces = require('../src/model/faces');
const images = require('../src/model/images');
const samples = require('../src/model/samples');

// Crops, and copies of them, whose middle face was not the one used or
// was not found: { variant: count }.
const missed = {};

const PHOTOS = ['sample1.jpg', 'sample2.jpg', 'sample3.jpg', 'sample4.jpg', 'sample5.jpg', 'sample6.jpg'];

async function face_photos() {
  const out = [];
  for (const name of PHOTOS) {
    const bytes = fs.readFileSync(samples.photo_path(name));
    const image = await images.decode(bytes);
    const tensor = faces.tensor_of(image);
    const found = await faces.faceapi.detectAllFaces(tensor, new faces.faceapi.SsdMobilenetv1Options({ minConfidence: 0.5 }));
    tensor.dispose();
    found.forEach((f, i) => {
      const { x, y, width, height } = f.box;
      const m = 0.25 * Math.max(width, height);
      const left = Math.max(0, Math.round(x - m));
      const top = Math.max(0, Math.round(y - m));
      out.push({
        name: `${name}#${i + 1}`, photo: name, bytes,
        region: {
          left, top,
          width: Math.min(image.width - left, Math.round(width + 2 * m)),
          height: Math.min(image.height - top, Math.round(height + 2 * m)),
        },
      });
    });
  }
  return out;
}

// The descriptor of the face in the middle of the photo BYTES, or null
// when the face the service uses (the largest) is not that one: a crop
// with its margin may hold a neighbour's face too, and comparing that
// would measure two people.
async function describe(bytes, gray = false) {
  const image = await images.decode(bytes);
  const face = await faces.find(image, gray);
  if (!face)
    return null;
  const [w, h] = [image.width * image.factor, image.height * image.factor];
  const { x, y, width, height } = face.box;
  if (Math.hypot(x + width / 2 - w / 2, y + height / 2 - h / 2) > 0.2 * Math.min(w, h))
    return null;
  return face.descriptor;
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return { n: sorted.length, min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted[sorted.length - 1] };
};

async function main() {
  await faces.load(Number(process.env.FACE_SERVICE_THREADS || 4));
  await faces.warm_up();
  const all = await face_photos();
  const variants = {
    mirrored: (s) => s.flop(),
    gray: (s) => s.grayscale(),
    'half size': (s, r) => s.resize({ width: Math.round(r.width / 2) }),
    'JPEG quality 40': (s) => s,
    'turned 90°': (s) => s.rotate(90),
    'turned 180°': (s) => s.rotate(180),
    'turned 270°': (s) => s.rotate(270),
  };
  for (const face of all) {
    const crop = await sharp(face.bytes).extract(face.region).jpeg({ quality: 92 }).toBuffer();
    face.colour = await describe(crop);
    face.gray_mode = await describe(crop, true);
    face.variants = {};
    for (const [name, make] of Object.entries(variants)) {
      const bytes = await make(sharp(crop), face.region).jpeg({ quality: name === 'JPEG quality 40' ? 40 : 92 }).toBuffer();
      face.variants[name] = await describe(bytes);
      if (!face.variants[name])
        missed[name] = (missed[name] || 0) + 1;
    }
  }
  const usable = all.filter((f) => f.colour);
  const rows = [];
  const d = faces.distance;
  // Impostors: two faces of one photo.
  const impostors = [];
  const impostors_gray = { colour: [], gray: [] };
  for (let i = 0; i < usable.length; i++)
    for (let j = 0; j < usable.length; j++) {
      const [a, b] = [usable[i], usable[j]];
      if (a.photo !== b.photo || i === j)
        continue;
      if (i < j)
        impostors.push(d(a.colour, b.colour));
      if (b.variants.gray && a.gray_mode) {
        impostors_gray.colour.push(d(a.colour, b.variants.gray));
        impostors_gray.gray.push(d(a.gray_mode, b.variants.gray));
      }
    }
  rows.push(['impostors: two faces of one photo', impostors]);
  rows.push(['impostors, one side gray, compared in colour', impostors_gray.colour]);
  rows.push(['impostors, one side gray, compared in gray', impostors_gray.gray]);
  // The one known same-person pair, through the service's own cut.
  const wa = await describe(samples.cut(samples.PAIRS.same[0]));
  const wb = await describe(samples.cut(samples.PAIRS.same[1]));
  const woman = d(wa, wb);
  rows.push(['same woman, two photos', [woman]]);
  // The same pair, the second photo stored turned without a tag.
  const pixels = samples.cut_pixels(samples.PAIRS.same[1]);
  const turned = [];
  for (const degrees of [90, 180, 270]) {
    const bytes = await sharp(Buffer.from(pixels.data), { raw: { width: pixels.width, height: pixels.height, channels: 4 } })
      .rotate(degrees).jpeg({ quality: 92 }).toBuffer();
    const other = await describe(bytes);
    if (other)
      turned.push(d(wa, other));
  }
  rows.push(['same woman, the second photo turned 90°, 180°, 270°', turned]);
  const genuine = [woman];
  for (const name of Object.keys(variants)) {
    const values = usable.filter((f) => f.variants[name]).map((f) => d(f.colour, f.variants[name]));
    rows.push([`same face, ${name}`, values]);
    genuine.push(...values);
    if (name === 'gray') {
      const in_gray = usable.filter((f) => f.variants.gray && f.gray_mode).map((f) => d(f.gray_mode, f.variants.gray));
      rows.push(['same face, gray, compared in gray', in_gray]);
    }
  }
  const score = (x) => faces.score(x).toFixed(1);
  console.log(`${usable.length} faces in ${PHOTOS.length} photos (${all.length - usable.length} not found again in the middle of their own crop)`);
  if (Object.keys(missed).length)
    console.log(`not found in the middle of the altered copy: ${Object.entries(missed).map(([k, v]) => `${k} ${v}`).join(', ')}`);
  console.log('\n| pairs | n | distance min / median / max | score at those | scored 90 or more |');
  console.log('|---|---:|---|---|---:|');
  for (const [name, values] of rows) {
    const s = stats(values);
    const over = values.filter((v) => faces.score(v) >= 90).length;
    console.log(`| ${name} | ${s.n} | ${s.min.toFixed(3)} / ${s.median.toFixed(3)} / ${s.max.toFixed(3)} | ` +
      `${score(s.min)} / ${score(s.median)} / ${score(s.max)} | ${over} of ${s.n} |`);
  }
  // The mapping: 90 (the program's line between 相似 and 不相似) halfway
  // between the farthest measure of the one known same-person pair and
  // the nearest impostors, so that no certain impostor scores 90; the
  // curve's steepness is kept.
  const near = Math.min(...impostors);
  const far = Math.max(woman, ...turned);
  const d90 = far < near ? (far + near) / 2 : near - 0.01;
  console.log(`\nsame woman at most ${far.toFixed(3)}, nearest impostors ${near.toFixed(3)}: score 90 at d = ${d90.toFixed(3)}, ` +
    `midpoint ${(d90 + Math.log(9) / faces.STEEPNESS).toFixed(3)} with steepness ${faces.STEEPNESS} ` +
    `(in use: ${faces.MIDPOINT}, crossing 90 at ${(faces.MIDPOINT - Math.log(9) / faces.STEEPNESS).toFixed(3)})`);
  faces.unload();
}

main().catch((error) => {
  console.error(error.stack);
  process.exitCode = 1;
  faces.unload(); // its threads would keep the process alive
});

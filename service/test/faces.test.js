'use strict';
// Real comparisons on the face library's sample photos (read from
// node_modules, never copied here): one woman in two group photos, two
// different people side by side, the same photos as a phone would store
// them, and the service's behaviour under load.
const assert = require('node:assert/strict');
const { test, before, after } = require('node:test');
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');

const sharp = require('sharp');

const faces = require('../src/model/faces');
const { compare: compare_here } = require('../src/model/compare');
const images = require('../src/model/images');
const samples = require('../src/model/samples');
const views = require('../src/model/views');
const { start, request, token, match_body, MATCH } = require('./helpers');

let service;
let access;
before(async () => {
  await faces.load();
  service = await start();
  access = await token(service);
});
after(() => service.close());

async function compare(first, second, target = service) {
  const issued = target === service ? access : await token(target);
  return request(target, 'POST', `${MATCH}?access_token=${issued}`, match_body(first, second));
}

function similar(reply) {
  assert.equal(reply.status, 200, reply.text);
  assert.equal(reply.body.error_msg, 'SUCCESS');
  return reply.body.result.score;
}

// The pixels as a phone stores a photo taken with the phone turned: on
// their side, with an EXIF tag that says to turn them 90° clockwise.
function stored_sideways(pixels) {
  const { data, width, height } = pixels;
  const turned = Buffer.alloc(data.length);
  // stored[r][c] = upright[c][width - 1 - r]; stored is height wide.
  for (let r = 0; r < width; r++)
    for (let c = 0; c < height; c++)
      data.copy(turned, (r * height + c) * 4, (c * width + (width - 1 - r)) * 4, (c * width + (width - r)) * 4);
  const encoded = jpeg.encode({ data: turned, width: height, height: width }, 92).data;
  const tiff = Buffer.from([0x4d, 0x4d, 0x00, 0x2a, 0, 0, 0, 8, // big-endian, IFD at 8
    0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0]); // orientation = 6
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]), body]);
  return { tagged: Buffer.concat([encoded.subarray(0, 2), app1, encoded.subarray(2)]), untagged: encoded };
}

// RGBA PIXELS as a picture of RGB bytes, as images.decode gives them.
function rgb_of(pixels) {
  const { data, width, height } = pixels;
  const rgb = new Uint8Array(width * height * 3);
  for (let i = 0, o = 0; i < data.length; i += 4, o += 3)
    rgb.set(data.subarray(i, i + 3), o);
  return { data: rgb, width, height, factor: 1 };
}

// The BOX of PICTURE as a picture of its own.
function region_of(picture, box) {
  const { x, y, width, height } = box;
  const data = new Uint8Array(width * height * 3);
  for (let row = 0; row < height; row++)
    data.set(picture.data.subarray(((y + row) * picture.width + x) * 3, ((y + row) * picture.width + x + width) * 3), row * width * 3);
  return { data, width, height, factor: 1 };
}

test('the same woman in two group photos scores above 90', async () => {
  const [a, b] = samples.PAIRS.same;
  const reply = await compare(samples.cut(a), samples.cut(b));
  const score = similar(reply);
  assert.ok(score > 90, `score ${score}, distance ${reply.body.result.distance}`);
  assert.deepEqual(reply.body.result.faces.map((f) => f.faces_found), [1, 1]);
});

test('two different people from one photo score below 90', async () => {
  const [a, b] = samples.PAIRS.different;
  const reply = await compare(samples.cut(a), samples.cut(b));
  const score = similar(reply);
  assert.ok(score < 90, `score ${score}, distance ${reply.body.result.distance}`);
});

test('a photo stored sideways with its EXIF orientation is turned upright first', async () => {
  const [a, b] = samples.PAIRS.same;
  const { tagged } = stored_sideways(samples.cut_pixels(b));
  const reply = await compare(samples.cut(a), tagged);
  assert.ok(similar(reply) > 90, reply.text);
  // The tag turned it, not the search of other turns.
  assert.equal(reply.body.result.faces[1].turned, undefined);
  const plain = await compare(samples.cut(a), samples.cut(b));
  const [used, expected] = [reply.body.result.faces[1].used, plain.body.result.faces[1].used];
  for (const side of ['x', 'y', 'width', 'height'])
    assert.ok(Math.abs(used[side] - expected[side]) <= 0.03 * expected.width, `${side}: ${used[side]} vs ${expected[side]}`);
});

test('a face turned without a tag is found turned, its box in the photo as stored', async () => {
  const [a, b] = samples.PAIRS.same;
  const upright = samples.cut_pixels(b);
  const plain = (await compare(samples.cut(a), samples.cut(b))).body.result.faces[1].used;
  // A quarter turn clockwise as stored needs 270° to be upright, and so on.
  for (const [stored, needed] of [[90, 270], [180, 180], [270, 90]]) {
    const photo = await sharp(Buffer.from(upright.data), { raw: { width: upright.width, height: upright.height, channels: 4 } })
      .rotate(stored).jpeg({ quality: 92 }).toBuffer();
    const reply = await compare(samples.cut(a), photo);
    assert.ok(similar(reply) > 90, `stored turned ${stored}°: ${reply.text}`);
    const face = reply.body.result.faces[1];
    assert.equal(face.turned, needed, `stored turned ${stored}°`);
    // The box covers the face where it is in the stored photo: its centre
    // is the upright centre turned the same way.
    const { width: w, height: h } = upright;
    const cx = plain.x + plain.width / 2;
    const cy = plain.y + plain.height / 2;
    const [ex, ey] = { 90: [h - cy, cx], 180: [w - cx, h - cy], 270: [cy, w - cx] }[stored];
    const [gx, gy] = [face.used.x + face.used.width / 2, face.used.y + face.used.height / 2];
    assert.ok(Math.hypot(gx - ex, gy - ey) < 0.15 * plain.width, `stored turned ${stored}°: centre ${gx},${gy}, expected ${ex},${ey}`);
  }
});

test('a black-and-white photo against a colour one is compared in gray on both sides, and scores closer', async () => {
  const [a, b] = samples.PAIRS.same;
  const gray = await sharp(samples.cut(b)).grayscale().jpeg({ quality: 92 }).toBuffer();
  const reply = await compare(samples.cut(a), gray);
  assert.ok(similar(reply) > 90, reply.text);
  assert.equal(reply.body.result.compared_in_gray, true);
  // Both in colour: no gray comparison, and the same pair measured in
  // colour against gray comes out farther.
  assert.equal((await compare(samples.cut(a), samples.cut(b))).body.result.compared_in_gray, undefined);
  const in_colour = await compare_here([samples.cut(a), gray], false);
  assert.ok(in_colour.reply.result.distance > reply.body.result.distance,
    `in colour ${in_colour.reply.result.distance}, in gray ${reply.body.result.distance}`);
});

test('a PNG compares like the JPEG of the same pixels', async () => {
  const [a, b] = samples.PAIRS.same;
  const png = PNG.sync.write(samples.cut_pixels(a));
  const from_png = similar(await compare(png, samples.cut(b)));
  assert.ok(from_png > 90, `score ${from_png}`);
});

test('a face that fills the whole frame is found inside a border', async () => {
  const face = samples.PAIRS.different[0];
  const whole = rgb_of(samples.cut_pixels(face));
  const found = await faces.describe(whole);
  const tight = region_of(whole, found.box);
  // This crop is one the detector misses as it stands.
  assert.equal(faces.detect_in(views.view(tight)).length, 0);
  const again = await faces.describe(tight);
  assert.ok(again !== null, 'the tight crop should be found after the retry');
  assert.ok(faces.distance(found.descriptor, again.descriptor) < 0.3);
});

test('of several faces the largest is used, and the reply says so', async () => {
  const whole = require('node:fs').readFileSync(samples.photo_path(samples.FACES.woman_sample1.photo));
  const reply = await compare(whole, samples.cut(samples.PAIRS.same[1]));
  const score = similar(reply);
  const used = reply.body.result.faces[0];
  assert.equal(used.faces_found, 3);
  assert.equal(used.note, 'the largest face was used');
  // The largest face of that photo is the woman's, in the top right.
  assert.ok(used.used.x > 1300 && used.used.y < 400, JSON.stringify(used.used));
  assert.ok(score > 90, `score ${score}`);
});

test('a photo larger than the nets need is scaled down, its box given in its own pixels', async () => {
  const [a, b] = samples.PAIRS.same;
  const small = samples.cut_pixels(b);
  // Blown up 6 times (about 3500 × 3900): beyond the longest side the nets see.
  const k = 6;
  const big = { width: small.width * k, height: small.height * k };
  big.data = Buffer.alloc(big.width * big.height * 4);
  for (let y = 0; y < big.height; y++)
    for (let x = 0; x < big.width; x++)
      small.data.copy(big.data, (y * big.width + x) * 4, (Math.floor(y / k) * small.width + Math.floor(x / k)) * 4,
        (Math.floor(y / k) * small.width + Math.floor(x / k)) * 4 + 4);
  const reply = await compare(samples.cut(a), jpeg.encode(big, 90).data);
  const score = similar(reply);
  assert.ok(score > 90, `score ${score}`);
  const plain = await compare(samples.cut(a), samples.cut(b));
  const [used, expected] = [reply.body.result.faces[1].used, plain.body.result.faces[1].used];
  for (const side of ['x', 'y', 'width', 'height'])
    assert.ok(Math.abs(used[side] - k * expected[side]) < 0.1 * k * expected.width, `${side}: ${used[side]} vs ${k} × ${expected[side]}`);
});

test('a photo without a face is refused, naming the image, however large', async () => {
  const gray = PNG.sync.write({ width: 200, height: 200, data: Buffer.alloc(200 * 200 * 4, 128) });
  const black = (width, height) => sharp({ create: { width, height, channels: 3, background: '#000' } }).png({ compressionLevel: 9 }).toBuffer();
  // Each is looked at upright and turned, each inside a border too.
  for (const [name, photo] of [['gray, 200 × 200', gray], ['black, 4000 × 4000', await black(4000, 4000)]]) {
    const reply = await compare(samples.cut(samples.PAIRS.same[0]), photo);
    assert.equal(reply.status, 400, name);
    assert.deepEqual(reply.body, { error_code: 30, error_msg: 'image 2: no face found', image: 2 }, name);
  }
});

// A tensor of the whole of PICTURE turned DEGREES clockwise inside a black
// BORDER, as the nets were given it before.
function whole_view(picture, degrees, border) {
  const { tf } = faces;
  return tf.tidy(() => {
    const t = tf.tensor3d(Int32Array.from(picture.data), [picture.height, picture.width, 3], 'int32');
    const turned = { 0: t, 90: t.transpose([1, 0, 2]).reverse(1), 180: t.reverse([0, 1]), 270: t.transpose([1, 0, 2]).reverse(0) }[degrees];
    return turned.pad([[border, border], [border, border], [0, 0]]);
  });
}

test('the detector sees and finds what the library would in a tensor of the whole picture, turned and framed', async () => {
  const { tf, faceapi } = faces;
  const [a] = samples.PAIRS.same;
  const group = await images.decode(require('node:fs').readFileSync(samples.photo_path(samples.FACES[a].photo)));
  const crop = rgb_of(samples.cut_pixels(a));
  const small = region_of(crop, { x: 10, y: 20, width: 300, height: 420 });
  const cases = [
    // name, picture, [turn, border]...
    ['a group photo', group, [0, 0]],
    ['a face, wider than tall after a quarter turn', crop, [90, 0], [180, 0], [270, 0], [0, 37], [270, 37]],
    ['a crop smaller than 512 (scaled up)', small, [90, 37]],
  ];
  for (const [name, picture, ...shapes] of cases)
    for (const [degrees, border] of shapes) {
      const what = `${name}, turned ${degrees}, border ${border}`;
      const v = views.view(picture, degrees, border);
      const whole = whole_view(picture, degrees, border);
      try {
        assert.deepEqual([v.height, v.width], whole.shape.slice(0, 2), what);
        // The input: the whole view padded to a square, scaled to 512, -1..1.
        const worst = tf.tidy(() => {
          const side = Math.max(v.width, v.height);
          const square = whole.toFloat().pad([[0, side - v.height], [0, side - v.width], [0, 0]]);
          const expected = tf.image.resizeBilinear(square, [512, 512]).div(127.5).sub(1);
          return tf.tensor3d(views.detector_input(v), [512, 512, 3]).sub(expected).abs().max().dataSync()[0];
        });
        assert.ok(worst < 1e-5, `${what}: input off by ${worst}`);
        // The faces, as the library's own run on the whole view finds them.
        const found = faces.detect_in(v);
        const theirs = await faceapi.detectAllFaces(whole, new faceapi.SsdMobilenetv1Options({ minConfidence: 0.5 }));
        assert.equal(found.length, theirs.length, what);
        theirs.forEach((d, i) => {
          assert.ok(Math.abs(found[i].score - d.score) < 1e-4, `${what}: score ${found[i].score} vs ${d.score}`);
          for (const key of ['x', 'y', 'width', 'height'])
            assert.ok(Math.abs(found[i].box[key] - d.box[key]) < 0.05, `${what}: ${key} ${found[i].box[key]} vs ${d.box[key]}`);
        });
        // A region: the same pixels as a slice of the whole view.
        const [x0, y0, x1, y1] = [Math.floor(v.width / 3), 5, Math.floor(v.width / 2), Math.floor(v.height / 2)];
        const sliced = tf.tidy(() => whole.slice([y0, x0, 0], [y1 - y0, x1 - x0, 3]).dataSync());
        assert.deepEqual(views.region(v, x0, y0, x1, y1), Int32Array.from(sliced), `${what}: region`);
      } finally {
        whole.dispose();
      }
    }
});

test('comparisons sent together each get their own answer', async () => {
  const same = samples.PAIRS.same.map((f) => samples.cut(f));
  const different = samples.PAIRS.different.map((f) => samples.cut(f));
  const replies = await Promise.all([same, different, same, different].map((p) => compare(p[0], p[1])));
  const scores = replies.map(similar);
  assert.ok(scores[0] > 90 && scores[2] > 90 && scores[1] < 90 && scores[3] < 90, JSON.stringify(scores));
  assert.equal(scores[0], scores[2]);
  assert.equal(scores[1], scores[3]);
});

test('no tensor outlives a comparison, made or refused', async () => {
  const pair = samples.PAIRS.different.map((f) => samples.cut(f));
  const blank = PNG.sync.write({ width: 200, height: 200, data: Buffer.alloc(200 * 200 * 4, 128) });
  await compare_here([pair[0], pair[1]]);
  const settled = faces.tf.memory().numTensors;
  const outcomes = [];
  for (const photos of [[pair[0], pair[1]], [pair[0], blank], [pair[0], Buffer.from('not an image')]])
    outcomes.push(await compare_here(photos));
  assert.deepEqual(outcomes.map((o) => (o.reply ? 'made' : o.refusal.code)), ['made', 'no_face', 'not_an_image']);
  assert.equal(faces.tf.memory().numTensors, settled);
});

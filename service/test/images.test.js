'use strict';
// Decoding and turning photos upright, without the nets.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');

const images = require('../src/images');
const faces = require('../src/faces');

const { tf } = faces;

// A JPEG's bytes with an EXIF block holding ORIENTATION, in either byte order.
function with_exif(orientation, little = false) {
  const u16 = (v) => (little ? [v & 0xff, v >> 8] : [v >> 8, v & 0xff]);
  const u32 = (v) => (little ? [v & 0xff, (v >> 8) & 0xff, 0, 0] : [0, 0, (v >> 8) & 0xff, v & 0xff]);
  const tiff = [...(little ? [0x49, 0x49] : [0x4d, 0x4d]), ...u16(42), ...u32(8),
    ...u16(2), // two entries: another tag first
    ...u16(0x010f), ...u16(2), ...u32(4), ...u32(0),
    ...u16(0x0112), ...u16(3), ...u32(1), ...u16(orientation), 0, 0,
    0, 0, 0, 0];
  const body = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), Buffer.from(tiff)]);
  const app0 = Buffer.from([0xff, 0xe0, 0, 4, 0, 0]); // a segment before it
  const app1 = Buffer.concat([Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]), body]);
  const picture = jpeg.encode({ data: Buffer.alloc(4 * 4 * 4, 200), width: 4, height: 4 }, 90).data;
  return Buffer.concat([picture.subarray(0, 2), app0, app1, picture.subarray(2)]);
}

test('the EXIF orientation is read in both byte orders, and is 1 when absent or odd', () => {
  for (let o = 1; o <= 8; o++) {
    assert.equal(images.exif_orientation(with_exif(o)), o);
    assert.equal(images.exif_orientation(with_exif(o, true)), o);
  }
  const plain = jpeg.encode({ data: Buffer.alloc(64, 1), width: 4, height: 4 }, 90).data;
  assert.equal(images.exif_orientation(plain), 1);
  assert.equal(images.exif_orientation(with_exif(9)), 1);
  assert.equal(images.exif_orientation(with_exif(6).subarray(0, 30)), 1); // cut inside the block
  assert.equal(images.decode(with_exif(6)).orientation, 6);
});

test('each of the eight orientations comes out upright', async () => {
  await faces.load();
  const h = 2;
  const w = 3;
  // Stored pixel (r, c) holds the value r * w + c in its red channel.
  const data = new Uint8Array(h * w * 4);
  for (let i = 0; i < h * w; i++)
    data[i * 4] = i;
  // Where stored (r, c) belongs in the upright picture, from the meaning of
  // each tag (which side row 0 and column 0 show).
  const place = {
    1: (r, c) => [r, c], 2: (r, c) => [r, w - 1 - c], 3: (r, c) => [h - 1 - r, w - 1 - c],
    4: (r, c) => [h - 1 - r, c], 5: (r, c) => [c, r], 6: (r, c) => [c, h - 1 - r],
    7: (r, c) => [w - 1 - c, h - 1 - r], 8: (r, c) => [w - 1 - c, r],
  };
  for (let o = 1; o <= 8; o++) {
    const t = images.upright_tensor(tf, { data, width: w, height: h, orientation: o });
    const upright = t.arraySync();
    t.dispose();
    for (let r = 0; r < h; r++)
      for (let c = 0; c < w; c++) {
        const [y, x] = place[o](r, c);
        assert.equal(upright[y][x][0], r * w + c, `orientation ${o}, stored (${r}, ${c})`);
      }
  }
});

test('decoding names the format and the fault', () => {
  const png = PNG.sync.write({ width: 3, height: 2, data: Buffer.alloc(24, 7) });
  assert.deepEqual([images.decode(png).width, images.decode(png).height], [3, 2]);
  const cases = [
    [Buffer.from('GIF89a....'), 'not_an_image'],
    [Buffer.alloc(0), 'not_an_image'],
    [png.subarray(0, png.length - 20), 'undecodable'],
    [Buffer.from([0xff, 0xd8, 0xff, 0xd9]), 'undecodable'],
  ];
  for (const [bytes, code] of cases)
    assert.throws(() => images.decode(bytes), (e) => e instanceof images.ImageError && e.code === code);
});

test('a large photo is scaled down by a whole factor, each square averaged', () => {
  // 5 × 3 pixels, shrunk to fit 2 on a side: factor 3, one pixel out.
  const data = new Uint8Array(5 * 3 * 4);
  for (let i = 0; i < 5 * 3; i++)
    data.set([i, 2 * i, 255 - i, 255], i * 4);
  const { image, factor } = images.shrink({ data, width: 5, height: 3, orientation: 6 }, 2);
  assert.equal(factor, 3);
  assert.deepEqual([image.width, image.height, image.orientation], [1, 1, 6]);
  // The 3 × 3 square at the top left: pixels 0, 1, 2, 5, 6, 7, 10, 11, 12.
  const mean = [0, 1, 2, 5, 6, 7, 10, 11, 12].reduce((a, b) => a + b) / 9;
  assert.deepEqual(Array.from(image.data), [Math.round(mean), Math.round(2 * mean), Math.round(255 - mean), 255]);
  const small = { data: new Uint8Array(16), width: 2, height: 2, orientation: 1 };
  assert.equal(images.shrink(small, 2).image, small);
});

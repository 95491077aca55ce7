'use strict';
// Decoding, turning photos upright and scaling them, without the nets; and
// the refusals read from the header alone.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const jpeg = require('jpeg-js');
const sharp = require('sharp');

const images = require('../src/images');
const { png_declaring, gif_declaring, jpeg_declaring: declaring } = require('./bombs');

const raw = (data, width, height, channels = 3) => sharp(Buffer.from(data), { raw: { width, height, channels } });

test('each of the eight EXIF orientations comes out upright', async () => {
  // Stored: 3 × 2 blocks of 16 pixels, block (r, c) of gray level
  // 40 * (r * 3 + c) + 20, so that JPEG's losses cannot mix them up.
  const [h, w, side] = [2, 3, 16];
  const data = Buffer.alloc(w * side * h * side * 3);
  for (let y = 0; y < h * side; y++)
    for (let x = 0; x < w * side; x++)
      data.fill(40 * (Math.floor(y / side) * w + Math.floor(x / side)) + 20, (y * w * side + x) * 3, (y * w * side + x) * 3 + 3);
  // Where stored block (r, c) belongs in the upright picture, from the
  // meaning of each tag (which side row 0 and column 0 show).
  const place = {
    1: (r, c) => [r, c], 2: (r, c) => [r, w - 1 - c], 3: (r, c) => [h - 1 - r, w - 1 - c],
    4: (r, c) => [h - 1 - r, c], 5: (r, c) => [c, r], 6: (r, c) => [c, h - 1 - r],
    7: (r, c) => [w - 1 - c, h - 1 - r], 8: (r, c) => [w - 1 - c, r],
  };
  for (let o = 1; o <= 8; o++) {
    const photo = await raw(data, w * side, h * side).withMetadata({ orientation: o }).jpeg({ quality: 100 }).toBuffer();
    const upright = await images.decode(photo);
    const quarter = o >= 5;
    assert.deepEqual([upright.width, upright.height], quarter ? [h * side, w * side] : [w * side, h * side], `orientation ${o}`);
    assert.equal(upright.factor, 1);
    for (let r = 0; r < h; r++)
      for (let c = 0; c < w; c++) {
        const [y, x] = place[o](r, c);
        // The middle of the block where it belongs.
        const at = ((y * side + side / 2) * upright.width + x * side + side / 2) * 3;
        assert.ok(Math.abs(upright.data[at] - (40 * (r * w + c) + 20)) <= 4,
          `orientation ${o}, stored block (${r}, ${c}): found ${upright.data[at]}`);
      }
  }
});

test('a photo longer than 2560 pixels is scaled down to fit, with the factor back to its own pixels', async () => {
  const cases = [
    // width, height, orientation, expected size, factor
    [6000, 1000, 1, [2560, 427], 6000 / 2560],
    [1000, 6000, 1, [427, 2560], 1000 / 427],
    [6000, 1000, 6, [427, 2560], 1000 / 427], // stored wide, upright tall
    [2560, 200, 1, [2560, 200], 1],
    [300, 200, 1, [300, 200], 1], // never enlarged
  ];
  for (const [width, height, orientation, size, factor] of cases) {
    const photo = await sharp({ create: { width, height, channels: 3, background: '#806040' } })
      .withMetadata({ orientation }).jpeg().toBuffer();
    const image = await images.decode(photo);
    const name = `${width}x${height}, orientation ${orientation}`;
    assert.deepEqual([image.width, image.height], size, name);
    assert.ok(Math.abs(image.factor - factor) < 0.01, `${name}: factor ${image.factor}`);
    assert.equal(image.data.length, size[0] * size[1] * 3, name);
  }
});

test('every format read here decodes; any other is refused before libvips sees it', async () => {
  const picture = raw(Buffer.alloc(40 * 30 * 3, 90), 40, 30);
  const readable = {
    JPEG: await picture.clone().jpeg().toBuffer(),
    PNG: await picture.clone().png().toBuffer(),
    WebP: await picture.clone().webp().toBuffer(),
    GIF: await picture.clone().gif().toBuffer(),
    AVIF: await picture.clone().avif().toBuffer(),
    'PNG with transparency': await raw(Buffer.alloc(40 * 30 * 4, 90), 40, 30, 4).png().toBuffer(),
  };
  for (const [name, bytes] of Object.entries(readable)) {
    const image = await images.decode(bytes);
    assert.deepEqual([image.width, image.height, image.data.length], [40, 30, 40 * 30 * 3], name);
  }
  const png = readable.PNG;
  const refused = [
    ['TIFF', await picture.clone().tiff().toBuffer(), 'not_an_image'],
    ['SVG', Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30"/>'), 'not_an_image'],
    ['text', Buffer.from('just some text'), 'not_an_image'],
    ['nothing', Buffer.alloc(0), 'not_an_image'],
    ['PNG cut short', png.subarray(0, png.length - 20), 'undecodable'],
    ['PNG signature only', png.subarray(0, 8), 'undecodable'],
    ['JPEG start and end only', Buffer.from([0xff, 0xd8, 0xff, 0xd9]), 'undecodable'],
    ['GIF header only', Buffer.from('GIF89a'), 'undecodable'],
  ];
  for (const [name, bytes, code] of refused)
    await assert.rejects(images.decode(bytes), (e) => e instanceof images.ImageError && e.code === code, name);
});

test('a photo too large to decode is refused from its header alone', async () => {
  const small = jpeg.encode({ data: Buffer.alloc(16 * 16 * 4, 100), width: 16, height: 16 }, 90).data;
  const jpeg_declaring = (width, height) => declaring(small, width, height);
  const cases = [
    // name, bytes, refused
    ['tall PNG, 1 × 16 million', png_declaring(1, 16e6), true],
    ['PNG of 20 megapixels', png_declaring(5000, 4000), true],
    ['PNG with a side over 16384', png_declaring(16385, 900), true],
    ['PNG wider than 20 times its height', png_declaring(2100, 100), true],
    ['PNG of 4 billion pixels', png_declaring(65535, 65535), true],
    ['JPEG of 20 megapixels', jpeg_declaring(5000, 4000), true],
    ['JPEG 20000 wide', jpeg_declaring(20000, 8), true],
    ['GIF of 20000 × 1', gif_declaring(20000, 1), true],
    // Just inside every limit: the header passes (the pixels are missing,
    // so the decoding that would follow fails).
    ['PNG of 16384 × 976', png_declaring(16384, 976), false],
    ['PNG of 2000 × 100', png_declaring(2000, 100), false],
    ['JPEG of 4000 × 4000', jpeg_declaring(4000, 4000), false],
  ];
  for (const [name, bytes, refused] of cases) {
    assert.ok(bytes.length < 2000, name);
    const probed = images.probe(bytes);
    if (refused)
      await assert.rejects(probed, (e) => e instanceof images.ImageError && e.code === 'too_many_pixels', name);
    else
      await probed;
  }
});

test('a photo without colour is told from a colour one', async () => {
  const gray = Buffer.alloc(20 * 20 * 3);
  for (let i = 0; i < gray.length; i++)
    gray[i] = Math.floor(i / 3) % 256;
  const colour = Buffer.from(gray);
  colour[3 * 210 + 2] = 255 - colour[3 * 210 + 2]; // one pixel's blue
  const cases = [
    ['gray, stored with three channels', await raw(gray, 20, 20).jpeg({ quality: 95 }).toBuffer(), true],
    ['gray, stored with one channel', await raw(gray, 20, 20).toColourspace('b-w').png().toBuffer(), true],
    ['colour in one pixel', await raw(colour, 20, 20).png().toBuffer(), false],
  ];
  for (const [name, bytes, expected] of cases)
    assert.equal((await images.decode(bytes)).gray, expected, name);
});

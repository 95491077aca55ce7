'use strict';
// Decoding, turning photos upright and scaling them, without the nets; the
// refusals read from the header alone; and what the decoder says of a
// broken photo, in the log of the service as a process.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const jpeg = require('jpeg-js');
const sharp = require('sharp');

const images = require('../src/model/images');
const { png_declaring, gif_declaring, jpeg_declaring: declaring } = require('./bombs');
const { make_cert, request, token, match_body, MATCH, CLIENT_ID, CLIENT_SECRET } = require('./helpers');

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

// The service as a process (its standard error is its log), with one
// comparison thread: { port, ca, log () (what it has written), stop () }.
async function run_service() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-log-'));
  const { cert, key } = make_cert();
  fs.writeFileSync(path.join(dir, 'cert.pem'), cert);
  fs.writeFileSync(path.join(dir, 'key.pem'), key);
  const child = spawn(process.execPath, [path.join(__dirname, '..', 'bin', 'face-service.js')], {
    env: {
      PATH: process.env.PATH, FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: path.join(dir, 'cert.pem'),
      FACE_SERVICE_KEY: path.join(dir, 'key.pem'), FACE_SERVICE_CLIENT_ID: CLIENT_ID,
      FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET, FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => { log += text; });
  }
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      const found = log.match(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
      if (found) {
        clearInterval(timer);
        resolve(Number(found[1]));
      }
    }, 20);
    ended.then(() => { clearInterval(timer); reject(new Error(`the service ended:\n${log}`)); });
  });
  return {
    port, ca: cert, log: () => log,
    stop: async () => { child.kill('SIGTERM'); await ended; fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

test('a broken photo is one line in the log: the request, the refusal and the decoder\'s words', async () => {
  const noise = Buffer.alloc(256 * 256 * 3);
  for (let i = 0; i < noise.length; i++)
    noise[i] = (i * 7919) % 251;
  const picture = raw(noise, 256, 256);
  const avif = await picture.clone().avif().toBuffer();
  const jpg = await picture.clone().jpeg().toBuffer();
  const png = await picture.clone().png().toBuffer();
  const webp = await picture.clone().webp().toBuffer();
  const gif = await picture.clone().gif().toBuffer();
  const garbled = (bytes, from) => Buffer.concat([bytes.subarray(0, from), Buffer.alloc(bytes.length - from, 0x55)]);
  // name, bytes, format named in the refusal
  const cases = [
    ['AVIF cut in half (libvips: a line per seek, then libheif\'s)', avif.subarray(0, avif.length >> 1), 'AVIF'],
    ['AVIF, its first 40 bytes', avif.subarray(0, 40), 'AVIF'],
    ['AVIF garbled after its first boxes', garbled(avif, 200), 'AVIF'],
    ['JPEG cut short', jpg.subarray(0, jpg.length >> 1), 'JPEG'],
    ['JPEG garbled after its header', garbled(jpg, 700), 'JPEG'],
    ['PNG cut short (its header whole)', png.subarray(0, png.length >> 1), 'PNG'],
    ['WebP cut short', webp.subarray(0, webp.length >> 1), 'WebP'],
    ['GIF cut short', gif.subarray(0, gif.length >> 1), 'GIF'],
  ];
  const good = await picture.clone().jpeg().toBuffer();
  const service = await run_service();
  try {
    const access = await token(service);
    // Until the log has been still for 100 ms: a line is written as its
    // reply goes, so it may come just after the reply.
    const quiet = async (name) => {
      for (let waited = 0, last = null; service.log() !== last; waited += 100) {
        assert.ok(waited < 5000, `${name}: the log never settles`);
        last = service.log();
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    };
    await quiet('the token');
    for (const [name, bytes, format] of cases) {
      const before = service.log().length;
      const reply = await request(service, 'POST', `${MATCH}?access_token=${access}`, match_body(good, bytes));
      assert.equal(reply.status, 400, `${name}: ${reply.text}`);
      assert.deepEqual(reply.body, { error_code: 21, error_msg: `image 2: is a broken ${format} image`, image: 2 }, name);
      await quiet(name);
      const lines = service.log().slice(before).split('\n').slice(0, -1);
      assert.equal(lines.length, 1, `${name}: ${lines.join('\n')}`);
      assert.match(lines[0], new RegExp(`^\\S+ POST ${MATCH} 400 \\d+ ms: image 2: is a broken ${format} image: \\S`), name);
    }
  } finally {
    await service.stop();
  }
});

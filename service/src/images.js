'use strict';
// JPEG and PNG to pixels, upright: phone cameras store the picture as the
// sensor saw it and say in an EXIF tag how to turn it, which the decoder
// ignores.
const jpeg = require('jpeg-js');
const { PNG } = require('pngjs');

const MAX_PIXELS = 16e6;
// Longest side the nets get to see: the detector looks at 512 × 512 and the
// recognition net at 150 × 150 anyway, and a 50-megapixel photo would take
// gigabytes as a tensor of 32-bit numbers.
const MAX_SIDE = 2560;

class ImageError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function kind(bytes) {
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff)
    return 'jpeg';
  if (bytes.length >= 8 && bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])))
    return 'png';
  return null;
}

// The EXIF orientation (1..8) of a JPEG, 1 when it has none or it cannot be read.
function exif_orientation(bytes) {
  let at = 2;
  while (at + 4 <= bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    if (marker === 0xda || marker === 0xd9) // start of scan, end of image
      break;
    const length = bytes.readUInt16BE(at + 2);
    if (length < 2)
      break;
    const start = at + 4;
    if (marker === 0xe1 && start + 14 <= bytes.length &&
        bytes.toString('latin1', start, start + 6) === 'Exif\0\0') {
      const tiff = start + 6;
      const little = bytes.toString('latin1', tiff, tiff + 2) === 'II';
      const u16 = (o) => (little ? bytes.readUInt16LE(o) : bytes.readUInt16BE(o));
      const u32 = (o) => (little ? bytes.readUInt32LE(o) : bytes.readUInt32BE(o));
      const end = Math.min(bytes.length, start + length - 2);
      const ifd = tiff + u32(tiff + 4);
      if (ifd + 2 > end)
        return 1;
      const entries = u16(ifd);
      for (let i = 0; i < entries; i++) {
        const entry = ifd + 2 + i * 12;
        if (entry + 12 > end)
          return 1;
        if (u16(entry) === 0x0112) {
          const value = u16(entry + 8);
          return value >= 1 && value <= 8 ? value : 1;
        }
      }
      return 1;
    }
    at = start + length - 2;
  }
  return 1;
}

// Decodes BYTES into { data (RGBA), width, height, orientation }; throws
// ImageError with what is wrong.
function decode(bytes) {
  const format = kind(bytes);
  if (format === null)
    throw new ImageError('not_an_image', 'is neither a JPEG nor a PNG image');
  try {
    if (format === 'jpeg') {
      const image = jpeg.decode(bytes, {
        useTArray: true, maxResolutionInMP: MAX_PIXELS / 1e6, maxMemoryUsageInMB: 1024,
      });
      return { data: image.data, width: image.width, height: image.height, orientation: exif_orientation(bytes) };
    }
    // The size, from the header, before anything is allocated for it: a
    // small PNG may declare billions of pixels.
    if (bytes.length >= 24 && bytes.toString('latin1', 12, 16) === 'IHDR') {
      const width = bytes.readUInt32BE(16);
      const height = bytes.readUInt32BE(20);
      if (width * height > MAX_PIXELS)
        throw new ImageError('too_many_pixels', `has ${width}x${height} pixels, more than ${MAX_PIXELS / 1e6} million`);
    }
    const image = PNG.sync.read(bytes);
    return { data: image.data, width: image.width, height: image.height, orientation: 1 };
  } catch (error) {
    if (error instanceof ImageError)
      throw error;
    const text = String(error && error.message ? error.message : error);
    if (/maxResolutionInMP|maxMemoryUsageInMB/.test(text))
      throw new ImageError('too_many_pixels', `has more than ${MAX_PIXELS / 1e6} million pixels`);
    throw new ImageError('undecodable', `is a broken ${format.toUpperCase()} image (${text})`);
  }
}

// IMAGE scaled down by a whole factor, averaging each square of pixels, so
// that neither side exceeds LIMIT; { image, factor }. A small image is
// returned as it is, with factor 1.
function shrink(image, limit = MAX_SIDE) {
  const factor = Math.ceil(Math.max(image.width, image.height) / limit);
  if (factor <= 1)
    return { image, factor: 1 };
  const width = Math.floor(image.width / factor);
  const height = Math.floor(image.height / factor);
  const data = new Uint8Array(width * height * 4);
  const sums = new Uint32Array(width * 4);
  const area = factor * factor;
  for (let y = 0; y < height; y++) {
    sums.fill(0);
    for (let dy = 0; dy < factor; dy++) {
      let from = ((y * factor + dy) * image.width) * 4;
      for (let x = 0; x < width; x++) {
        for (let dx = 0; dx < factor; dx++, from += 4) {
          sums[x * 4] += image.data[from];
          sums[x * 4 + 1] += image.data[from + 1];
          sums[x * 4 + 2] += image.data[from + 2];
        }
      }
    }
    for (let i = 0; i < width * 4; i++)
      data[y * width * 4 + i] = (i & 3) === 3 ? 255 : Math.round(sums[i] / area);
  }
  return { image: { data, width, height, orientation: image.orientation }, factor };
}

// An upright [height, width, 3] int32 tensor of IMAGE, turned and mirrored
// as its EXIF orientation says.
function upright_tensor(tf, image) {
  return tf.tidy(() => {
    let t = tf.tensor3d(image.data, [image.height, image.width, 4], 'int32').slice([0, 0, 0], [-1, -1, 3]);
    const transpose = () => { t = t.transpose([1, 0, 2]); };
    const flip_x = () => { t = t.reverse(1); };
    const flip_y = () => { t = t.reverse(0); };
    switch (image.orientation) {
    case 2: flip_x(); break;
    case 3: flip_x(); flip_y(); break;
    case 4: flip_y(); break;
    case 5: transpose(); break;
    case 6: transpose(); flip_x(); break; // turned 90° clockwise to be upright
    case 7: transpose(); flip_x(); flip_y(); break;
    case 8: transpose(); flip_y(); break;
    default: break;
    }
    return t;
  });
}

module.exports = { decode, shrink, upright_tensor, exif_orientation, ImageError };

'use strict';
// Small files whose headers declare any size: what a pixel bomb looks like
// to the service until it decodes.
const sharp = require('sharp');
const zlib = require('node:zlib');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++)
    c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes)
    c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

// A valid PNG header for WIDTH × HEIGHT 8-bit RGB pixels, and the start of
// their data (rows of zeros, compressed): a few hundred bytes, whatever
// the size declared.
function png_declaring(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const rows = zlib.deflateSync(Buffer.alloc(Math.min(64, height) * (1 + 3 * Math.min(width, 64))));
  return Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), chunk('IHDR', ihdr), chunk('IDAT', rows), chunk('IEND', Buffer.alloc(0))]);
}

// A GIF whose screen and first image declare WIDTH × HEIGHT.
function gif_declaring(width, height) {
  const head = Buffer.from('GIF89a\0\0\0\0\x00\x00\x00', 'latin1');
  head.writeUInt16LE(width, 6);
  head.writeUInt16LE(height, 8);
  const image = Buffer.from([0x2c, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b]);
  image.writeUInt16LE(width, 5);
  image.writeUInt16LE(height, 7);
  return Buffer.concat([head, image]);
}

// SMALL, a JPEG, with its frame header changed to declare WIDTH × HEIGHT.
function jpeg_declaring(small, width, height) {
  const bytes = Buffer.from(small);
  const sof = bytes.indexOf(Buffer.from([0xff, 0xc0]), 2);
  bytes.writeUInt16BE(height, sof + 5);
  bytes.writeUInt16BE(width, sof + 7);
  return bytes;
}

// A JPEG photo of WIDTH × HEIGHT in one colour, actually that large.
function plain_jpeg(width, height) {
  return sharp({ create: { width, height, channels: 3, background: '#777' } }).jpeg().toBuffer();
}

module.exports = { png_declaring, gif_declaring, jpeg_declaring, plain_jpeg, png_chunk: chunk, crc32 };

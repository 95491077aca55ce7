'use strict';
// Photos to upright pixels with libvips (sharp): JPEG, PNG, WebP, GIF (its
// first frame) and AVIF. Each photo's header is read first and a photo
// that would cost too much to decode is refused before any pixel is.
const sharp = require('sharp');

const stages = require('./stages');

const MAX_PIXELS = 16e6;
const MAX_SIDE_IN = 16384;
const MAX_ASPECT = 20;
// Longest side the nets get to see: the detector looks at 512 × 512 and the
// recognition net at 150 × 150 anyway (the pixels around the face are what
// this side is for), and both photos' pixels are held during a
// comparison. 1280 was tried: one sample photo's two different people
// then scored as a match.
const MAX_SIDE = 2560;

const FORMATS = 'JPEG, PNG, WebP, GIF or AVIF';

// The decoder's words as one line of the log: libvips gathers a line per
// complaint (a broken AVIF gave fourteen, most alike but for a number), so
// lines alike are given once with their count, and no control character
// (a photo may be quoted) nor more than DETAIL_MAX characters is let
// through.
const DETAIL_MAX = 400;
function one_line(text) {
  const groups = [];
  for (const raw of String(text).split(/[\r\n]+/)) {
    const line = raw.replace(/[\x00-\x1f\x7f]/g, ' ').trim();
    if (line.length === 0)
      continue;
    const shape = line.replace(/\d+/g, '#');
    const last = groups[groups.length - 1];
    if (last && last.shape === shape)
      last.count++;
    else
      groups.push({ line, shape, count: 1 });
  }
  const joined = groups.map((g) => (g.count > 1 ? `${g.line} (and ${g.count - 1} more like it)` : g.line)).join('; ');
  return joined.length <= DETAIL_MAX ? joined : `${joined.slice(0, DETAIL_MAX - 1)}…`;
}

class ImageError extends Error {
  // CAUSE, the decoder's own words, is for the log only: they may quote
  // the photo.
  constructor(code, message, cause) {
    super(message);
    this.code = code;
    this.detail = cause ? one_line(cause.message || cause) : undefined;
  }
}

// The format its first bytes announce, or null. Checked before libvips
// sees the bytes, so that none of its other loaders (SVG, PDF, TIFF…)
// ever runs on what a client sent.
function kind(bytes) {
  const at = (offset, text) => bytes.length >= offset + text.length &&
    bytes.toString('latin1', offset, offset + text.length) === text;
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff)
    return 'jpeg';
  if (at(0, '\x89PNG\r\n\x1a\n'))
    return 'png';
  if (at(0, 'RIFF') && at(8, 'WEBP'))
    return 'webp';
  if (at(0, 'GIF87a') || at(0, 'GIF89a'))
    return 'gif';
  if (at(4, 'ftypavif') || at(4, 'ftypavis'))
    return 'avif';
  return null;
}

const NAMES = { jpeg: 'JPEG', png: 'PNG', webp: 'WebP', gif: 'GIF', avif: 'AVIF' };

// What the header says: { format, width, height, upright_width } (WIDTH
// and HEIGHT as stored, before any turn). Throws ImageError when the photo is of no format read here,
// its header is broken, or it is too large to decode.
async function probe(bytes) {
  const format = kind(bytes);
  if (format === null)
    throw new ImageError('not_an_image', `is not a ${FORMATS} image`);
  let meta;
  try {
    meta = await sharp(bytes, { limitInputPixels: false }).metadata();
  } catch (error) {
    throw new ImageError('undecodable', `is a broken ${NAMES[format]} image`, error);
  }
  const expected = format === 'avif' ? 'heif' : format;
  if (meta.format !== expected || !(meta.width > 0) || !(meta.height > 0))
    throw new ImageError('undecodable', `is a broken ${NAMES[format]} image`);
  const { width, height } = meta;
  const long = Math.max(width, height);
  const short = Math.min(width, height);
  if (width * height > MAX_PIXELS || long > MAX_SIDE_IN || long > MAX_ASPECT * short)
    throw new ImageError('too_many_pixels',
      `is too large: more than ${MAX_PIXELS / 1e6} million pixels, a side over ${MAX_SIDE_IN}, or longer than ${MAX_ASPECT} times its width`);
  // Orientations 5 to 8 turn the picture a quarter.
  const quarter = meta.orientation >= 5 && meta.orientation <= 8;
  return { format, width, height, upright_width: quarter ? height : width };
}

// Decodes BYTES into upright RGB pixels no larger than MAX_SIDE on a side:
// { data (Uint8Array, 3 per pixel), width, height, factor, gray }, where
// FACTOR is the photo's upright width over WIDTH (boxes found in the
// pixels times FACTOR are in the photo's own pixels) and GRAY tells a
// photo without colour. Throws ImageError.
async function decode(bytes) {
  const { format, upright_width } = await probe(bytes);
  let data;
  let info;
  try {
    ({ data, info } = await sharp(bytes, { limitInputPixels: MAX_PIXELS })
      .rotate() // as the EXIF orientation says
      .resize({ width: MAX_SIDE, height: MAX_SIDE, fit: 'inside', withoutEnlargement: true })
      .removeAlpha()
      .toColourspace('srgb')
      .raw()
      .toBuffer({ resolveWithObject: true }));
  } catch (error) {
    throw new ImageError('undecodable', `is a broken ${NAMES[format]} image`, error);
  }
  const gray = await stages.timed('gray check', () => is_gray(data));
  return {
    data: new Uint8Array(data.buffer, data.byteOffset, data.length),
    width: info.width, height: info.height,
    factor: upright_width / info.width,
    gray,
  };
}

// True when every pixel of RGB DATA has its three channels within a step
// of each other: a black-and-white photo, whatever its file calls it.
function is_gray(data) {
  for (let i = 0; i < data.length; i += 3) {
    const r = data[i];
    if (Math.abs(r - data[i + 1]) > 2 || Math.abs(r - data[i + 2]) > 2)
      return false;
  }
  return true;
}

module.exports = { probe, decode, kind, ImageError, MAX_SIDE, MAX_PIXELS, FORMATS };

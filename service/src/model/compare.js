'use strict';
// One comparison, as a comparison thread makes it: both photos decoded,
// the largest face of each found and described, and the reply.
const faces = require('./faces');
const images = require('./images');
const stages = require('./stages');

// A black-and-white photo against a colour one is compared as black and
// white on both sides, so that colour itself does not count as a
// difference between the two (see doc/service-figures.md for the figures).
const GRAY_AGAINST_COLOUR = true;

class Refused extends Error {
  constructor(refusal) {
    super(refusal.message);
    this.refusal = refusal;
  }
}

async function decoded(bytes, n) {
  try {
    return await images.decode(bytes);
  } catch (error) {
    if (error instanceof images.ImageError)
      throw new Refused({
        status: error.code === 'too_many_pixels' ? 413 : 400, code: error.code,
        message: `image ${n}: ${error.message}`, image: n, detail: error.detail,
      });
    throw error;
  }
}

// The reply for PHOTOS (two Uint8Arrays of file bytes): { reply } for a
// comparison made, { refusal: { status, code, message, image, detail } }
// for a photo at fault; throws on a failure of its own.
async function compare(photos, gray_against_colour = GRAY_AGAINST_COLOUR) {
  const started = Date.now();
  try {
    return await compared(photos, gray_against_colour, started);
  } catch (error) {
    if (error instanceof Refused)
      return { refusal: error.refusal };
    throw error;
  }
}

async function compared(photos, gray_against_colour, started) {
  // Both photos decode at once (libvips runs on libuv's threads); the
  // first photo's refusal, if any, is the answer, as when one decoded
  // after the other.
  const settled = await stages.timed('decode and scale', () => Promise.allSettled(photos.map((photo, i) =>
    decoded(Buffer.from(photo.buffer, photo.byteOffset, photo.length), i + 1))));
  const failed = settled.find((s) => s.status === 'rejected');
  if (failed)
    throw failed.reason;
  const pictures = settled.map((s) => s.value);
  const gray = gray_against_colour && pictures[0].gray !== pictures[1].gray;
  const found = [];
  for (let i = 0; i < pictures.length; i++) {
    const face = await faces.find(pictures[i], gray);
    pictures[i] = null;
    if (face === null)
      return { refusal: { status: 400, code: 'no_face', message: `image ${i + 1}: no face found`, image: i + 1 } };
    found.push(face);
  }
  const distance = faces.distance(found[0].descriptor, found[1].descriptor);
  return {
    reply: {
      error_code: 0,
      error_msg: 'SUCCESS',
      result: {
        score: Math.round(faces.score(distance) * 1000) / 1000,
        distance: Math.round(distance * 10000) / 10000,
        faces: found.map((face, i) => ({
          image: i + 1, faces_found: face.faces, used: face.box,
          confidence: Math.round(face.confidence * 1000) / 1000,
          turned: face.turned || undefined,
          note: face.faces > 1 ? 'the largest face was used' : undefined,
        })),
        compared_in_gray: gray || undefined,
      },
      time_ms: Date.now() - started,
    },
  };
}

module.exports = { compare };

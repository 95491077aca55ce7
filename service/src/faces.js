'use strict';
// Face detection and description: SSD MobileNet v1 finds faces, the 68-point
// landmark net places the eyes, and the recognition net turns an
// eye-levelled crop of the face into 128 numbers. Two faces are compared by
// the distance between their descriptors.
const path = require('node:path');

const stages = require('./stages');
const wasm_threads = require('./wasm_threads');
const faceapi = require('@vladmandic/face-api/dist/face-api.node-wasm.js');
const wasm = require('@tensorflow/tfjs-backend-wasm');

const { tf } = faceapi;

const MODEL_DIR = path.join(path.dirname(require.resolve('@vladmandic/face-api/package.json')), 'model');
const CROP_SIZE = 150; // the recognition net's input side
const MIN_CONFIDENCE = 0.5;

let ready = null;

// Loads the wasm backend and the three nets once; later calls wait for the
// first. THREADS above 1 runs each net's operations on that many threads
// (the backend's threaded build), which only the first call can choose.
function load(threads = 1) {
  if (!ready) {
    ready = (async () => {
      wasm.setWasmPaths(path.dirname(require.resolve('@tensorflow/tfjs-backend-wasm')) + path.sep);
      if (threads > 1) {
        wasm_threads.install();
        tf.env().set('WASM_HAS_MULTITHREAD_SUPPORT', true);
        wasm.setThreadsCount(threads);
      }
      if (!(await tf.setBackend('wasm')))
        throw new Error('the wasm backend of TensorFlow.js would not start');
      await tf.ready();
      await faceapi.nets.ssdMobilenetv1.loadFromDisk(MODEL_DIR);
      await faceapi.nets.faceLandmark68Net.loadFromDisk(MODEL_DIR);
      await faceapi.nets.faceRecognitionNet.loadFromDisk(MODEL_DIR);
    })();
  }
  return ready;
}

// Runs each net once on blank input: a net's first run takes a second
// or more (its kernels set up, its weights laid out), which would
// otherwise fall on a thread's first comparison.
async function warm_up() {
  await load();
  const blank = tf.zeros([300, 300, 3], 'int32');
  const square = tf.zeros([150, 150, 3], 'float32');
  try {
    await faceapi.detectAllFaces(blank, new faceapi.SsdMobilenetv1Options({ minConfidence: MIN_CONFIDENCE }));
    await faceapi.nets.faceLandmark68Net.detectLandmarks(square);
    await faceapi.computeFaceDescriptor(square);
  } finally {
    blank.dispose();
    square.dispose();
  }
}

// Stops the backend's threads, so that the thread that loaded the nets can
// end by itself.
function unload() {
  if (ready && tf.findBackend('wasm'))
    tf.engine().removeBackend('wasm');
  wasm_threads.remove();
}

function mean(points) {
  const sum = points.reduce((a, p) => ({ x: a.x + p.x, y: a.y + p.y }), { x: 0, y: 0 });
  return { x: sum.x / points.length, y: sum.y / points.length };
}

// The faces found in IMAGE (a [height, width, 3] tensor), as detections
// without landmarks. A face that fills the frame is often missed, so when
// none is found the image is tried once more inside a border, and the
// boxes are moved back.
async function detect(image) {
  const options = new faceapi.SsdMobilenetv1Options({ minConfidence: MIN_CONFIDENCE });
  let found = await stages.timed('detection', () => faceapi.detectAllFaces(image, options));
  if (found.length > 0)
    return { found, offset: 0, input: image, padded: false };
  const [height, width] = image.shape;
  const border = Math.round(Math.max(height, width) / 4);
  const framed = await stages.timed('turns and borders', () => tf.tidy(() => image.pad([[border, border], [border, border], [0, 0]], 0)));
  found = await stages.timed('detection', () => faceapi.detectAllFaces(framed, options));
  if (found.length === 0) {
    framed.dispose();
    return { found, offset: 0, input: image, padded: false };
  }
  return { found, offset: border, input: framed, padded: true };
}

// DETECTION with its landmarks, placed in INPUT as the library places
// them. Only the face that is used gets them: in a group photo the
// landmark net on every face cost more than finding the faces did.
async function with_landmarks(input, detection) {
  const [face] = await new faceapi.DetectAllFaceLandmarksTask(Promise.resolve([{ detection }]), input, false);
  return face;
}

// The face's square crop, rotated so that the eyes are level, as a
// [CROP_SIZE, CROP_SIZE, 3] tensor. The library's own crop keeps a tilted
// head tilted, which costs much accuracy.
function levelled_crop(input, face) {
  const landmarks = face.landmarks;
  const left = mean(landmarks.getLeftEye());
  const right = mean(landmarks.getRightEye());
  const angle = Math.atan2(right.y - left.y, right.x - left.x);
  const box = face.alignedRect.box;
  const side = Math.max(box.width, box.height);
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const s = side / CROP_SIZE;
  const cos = Math.cos(angle) * s;
  const sin = Math.sin(angle) * s;
  const half = CROP_SIZE / 2;
  // Only the square around the face that any turn of the crop can reach
  // is converted and sampled, not the whole photo.
  const [height, width] = input.shape;
  const reach = Math.ceil(side * Math.SQRT1_2) + 2;
  const x0 = Math.max(0, Math.floor(cx - reach));
  const y0 = Math.max(0, Math.floor(cy - reach));
  const x1 = Math.min(width, Math.ceil(cx + reach));
  const y1 = Math.min(height, Math.ceil(cy + reach));
  // Output pixel (u, v) samples the input at
  // centre + R(angle) * s * ((u, v) - half), less the square's corner.
  const transform = [cos, -sin, cx - x0 - cos * half + sin * half,
    sin, cos, cy - y0 - sin * half - cos * half, 0, 0];
  return tf.tidy(() => {
    const batch = input.slice([y0, x0, 0], [y1 - y0, x1 - x0, 3]).toFloat().expandDims(0);
    const out = tf.image.transform(batch, tf.tensor2d([transform]), 'bilinear', 'constant', 0,
      [CROP_SIZE, CROP_SIZE]);
    return out.squeeze([0]);
  });
}

// Describes the largest face in IMAGE: { descriptor, box, score, faces }
// or null when there is none. IMAGE stays the caller's.
async function describe(image) {
  await load();
  const { found, offset, input, padded } = await detect(image);
  try {
    if (found.length === 0)
      return null;
    const area = (d) => d.box.width * d.box.height;
    const face = await stages.timed('landmarks', () => with_landmarks(input, found.reduce((best, d) => (area(d) > area(best) ? d : best))));
    const crop = await stages.timed('crop', () => levelled_crop(input, face));
    let descriptor;
    try {
      descriptor = await stages.timed('recognition', () => faceapi.computeFaceDescriptor(crop));
    } finally {
      crop.dispose();
    }
    const box = face.detection.box;
    return {
      descriptor: Array.from(descriptor),
      faces: found.length,
      confidence: face.detection.score,
      // How surely this picture, as turned, shows a face at all.
      surest: Math.max(...found.map((d) => d.score)),
      box: {
        x: Math.round(box.x - offset), y: Math.round(box.y - offset),
        width: Math.round(box.width), height: Math.round(box.height),
      },
    };
  } finally {
    if (padded)
      input.dispose();
  }
}

// An int32 [height, width, 3] tensor of IMAGE's RGB pixels, in gray
// (each channel the pixel's luma) when GRAY.
function tensor_of(image, gray = false) {
  return tf.tidy(() => {
    const t = tf.tensor3d(Int32Array.from(image.data), [image.height, image.width, 3], 'int32');
    if (!gray)
      return t;
    const luma = t.toFloat().mul(tf.tensor1d([0.299, 0.587, 0.114])).sum(2, true).round().toInt();
    return tf.concat([luma, luma, luma], 2);
  });
}

// Quarter turns clockwise, and where a point of the turned picture lies in
// the picture of WIDTH × HEIGHT before the turn.
const TURNS = [
  { degrees: 0, turn: (t) => t, back: (x, y) => [x, y] },
  { degrees: 90, turn: (t) => t.transpose([1, 0, 2]).reverse(1), back: (x, y, w, h) => [y, h - x] },
  { degrees: 180, turn: (t) => t.reverse([0, 1]), back: (x, y, w, h) => [w - x, h - y] },
  { degrees: 270, turn: (t) => t.transpose([1, 0, 2]).reverse(0), back: (x, y, w) => [w - y, x] },
];

// When no face in the upright photo is found with this confidence, the
// photo is looked at turned, too: a phone's photo without its orientation
// tag shows faces on their side, which the detector finds rarely and
// poorly. The turn whose surest face is surest wins, by TURN_MARGIN over
// the upright one: a doubtful face among sure ones upright (a face half
// turned away in a group) is no reason to turn, and a turn sometimes finds
// a doubtful false face (a head tilted in gray did: 0.78 turned against
// 0.75 upright).
const UPRIGHT_ENOUGH = 0.9;
const TURN_MARGIN = 0.1;

// The largest face of IMAGE (see images.decode), as describe() gives it,
// its box in the photo's own pixels, or null. Tried turned a quarter at a
// time when no upright face is sure enough (see UPRIGHT_ENOUGH). GRAY
// describes the face from the photo's luma only.
async function find(image, gray = false) {
  const upright = await stages.timed('tensor', () => tensor_of(image, gray));
  let best = null;
  try {
    for (const { degrees, turn, back } of TURNS) {
      if (best && best.surest >= UPRIGHT_ENOUGH)
        break;
      const turned = degrees === 0 ? upright : await stages.timed('turns and borders', () => tf.tidy(() => turn(upright)));
      let face;
      try {
        face = await describe(turned);
      } finally {
        if (turned !== upright)
          turned.dispose();
      }
      // A turn must beat the upright face clearly: turned, the detector
      // now and then finds a doubtful face where there is none.
      const needed = !best ? 0 : best.surest + (best.turned === 0 ? TURN_MARGIN : 0);
      if (face && face.surest > needed) {
        const { x, y, width, height } = face.box;
        const [x1, y1] = back(x, y, image.width, image.height);
        const [x2, y2] = back(x + width, y + height, image.width, image.height);
        face.box = {
          x: Math.min(x1, x2), y: Math.min(y1, y2), width: Math.abs(x2 - x1), height: Math.abs(y2 - y1),
        };
        face.turned = degrees;
        best = face;
      }
    }
  } finally {
    upright.dispose();
  }
  if (best)
    for (const side of ['x', 'y', 'width', 'height'])
      best.box[side] = Math.round(best.box[side] * image.factor);
  return best;
}

function distance(a, b) {
  let sum = 0;
  for (let i = 0; i < a.length; i++)
    sum += (a[i] - b[i]) ** 2;
  return Math.sqrt(sum);
}

// Similarity 0..100 from descriptor distance: a logistic curve centred on
// MIDPOINT, steep enough that the usual same-person distances land above 90
// and different people below. bench/accuracy.js derives it: 90 halfway
// between the farthest measure of the known same-person pair and the
// nearest certain impostors (see doc/service.md).
const MIDPOINT = 0.64;
const STEEPNESS = 17;
function score(d) {
  return 100 / (1 + Math.exp(STEEPNESS * (d - MIDPOINT)));
}

module.exports = { load, warm_up, unload, describe, find, tensor_of, distance, score, tf, faceapi, UPRIGHT_ENOUGH, MIDPOINT, STEEPNESS };

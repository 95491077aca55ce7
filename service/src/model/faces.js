'use strict';
// Face detection and description: SSD MobileNet v1 finds faces, the 68-point
// landmark net places the eyes, and the recognition net turns an
// eye-levelled crop of the face into 128 numbers. Two faces are compared by
// the distance between their descriptors.
const path = require('node:path');

const detector = require('./detector');
const stages = require('./stages');
const views = require('./views');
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
  detect_in(views.view({ data: new Uint8Array(300 * 300 * 3), width: 300, height: 300 }));
  const square = tf.zeros([150, 150, 3], 'float32');
  try {
    await faceapi.nets.faceLandmark68Net.detectLandmarks(square);
    await faceapi.computeFaceDescriptor(square);
  } finally {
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

// The faces in view V (see views.js) surer than MIN_CONFIDENCE, as
// [{ score, box: { x, y, width, height } }] in the view's pixels: as the
// library finds them in a tensor of the whole view, but from the 512 ×
// 512 pixels the detector looks at, made straight from the picture.
function detect_in(v) {
  const input = tf.tensor4d(views.detector_input(v), [1, detector.SIZE, detector.SIZE, 3]);
  let found;
  try {
    found = detector.detect(tf, faceapi.nets.ssdMobilenetv1.params, input, MIN_CONFIDENCE);
  } finally {
    input.dispose();
  }
  // The library's scale back: the square over the share of it the view
  // fills, each side as it rounds it, times the view's side.
  const side = Math.max(v.width, v.height);
  const sx = (detector.SIZE / Math.round(v.width * detector.SIZE / side)) * v.width;
  const sy = (detector.SIZE / Math.round(v.height * detector.SIZE / side)) * v.height;
  return found.map((d) => ({
    score: d.score,
    box: { x: d.left * sx, y: d.top * sy, width: (d.right - d.left) * sx, height: (d.bottom - d.top) * sy },
  }));
}

// The faces found in view V: { found, view } with VIEW the view they were
// found in. A face that fills the frame is often missed, so when none is
// found the picture is tried once more inside a border (a quarter of its
// longest side).
async function detect(v) {
  let found = await stages.timed('detection', () => detect_in(v));
  if (found.length > 0)
    return { found, view: v };
  const framed = views.view(v.picture, v.degrees, Math.round(Math.max(v.width, v.height) / 4));
  found = await stages.timed('detection', () => detect_in(framed));
  return { found, view: found.length > 0 ? framed : v };
}

// An int32 tensor of the region of view V from (X0, Y0) up to (X1, Y1).
function region_tensor(v, x0, y0, x1, y1) {
  return tf.tensor3d(views.region(v, x0, y0, x1, y1), [y1 - y0, x1 - x0, 3], 'int32');
}

// FOUND (a face of view V) with its landmarks: { detection, landmarks,
// alignedRect } as the library gives them for a tensor of the whole view,
// the points in the view's pixels. Only the face that is used gets them:
// in a group photo the landmark net on every face cost more than finding
// the faces did. The net is given a region a little larger than the
// face's box (the library cuts the box out of what it is given), so that
// it sees the pixels it would have cut from the whole view.
async function with_landmarks(v, found) {
  const { x, y, width, height } = found.box;
  const x0 = Math.max(0, Math.floor(x));
  const y0 = Math.max(0, Math.floor(y));
  const x1 = Math.min(v.width, Math.ceil(x + width) + 2);
  const y1 = Math.min(v.height, Math.ceil(y + height) + 2);
  const input = region_tensor(v, x0, y0, x1, y1);
  const [w, h] = [x1 - x0, y1 - y0];
  const detection = new faceapi.FaceDetection(found.score,
    new faceapi.Rect((x - x0) / w, (y - y0) / h, width / w, height / h), { width: w, height: h });
  let face;
  try {
    [face] = await new faceapi.DetectAllFaceLandmarksTask(Promise.resolve([{ detection }]), input, false);
  } finally {
    input.dispose();
  }
  const moved = (p) => ({ x: p.x + x0, y: p.y + y0 });
  const aligned = face.alignedRect.box;
  return {
    detection: found,
    left_eye: face.landmarks.getLeftEye().map(moved),
    right_eye: face.landmarks.getRightEye().map(moved),
    aligned: { x: aligned.x + x0, y: aligned.y + y0, width: aligned.width, height: aligned.height },
  };
}

// The face's square crop from view V, rotated so that the eyes are level,
// as a [CROP_SIZE, CROP_SIZE, 3] tensor. The library's own crop keeps a
// tilted head tilted, which costs much accuracy.
function levelled_crop(v, face) {
  const left = mean(face.left_eye);
  const right = mean(face.right_eye);
  const angle = Math.atan2(right.y - left.y, right.x - left.x);
  const box = face.aligned;
  const side = Math.max(box.width, box.height);
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  const s = side / CROP_SIZE;
  const cos = Math.cos(angle) * s;
  const sin = Math.sin(angle) * s;
  const half = CROP_SIZE / 2;
  // Only the square around the face that any turn of the crop can reach
  // is cut out and sampled.
  const reach = Math.ceil(side * Math.SQRT1_2) + 2;
  const x0 = Math.max(0, Math.floor(cx - reach));
  const y0 = Math.max(0, Math.floor(cy - reach));
  const x1 = Math.min(v.width, Math.ceil(cx + reach));
  const y1 = Math.min(v.height, Math.ceil(cy + reach));
  // Output pixel (u, v) samples the view at
  // centre + R(angle) * s * ((u, v) - half), less the square's corner.
  const transform = [cos, -sin, cx - x0 - cos * half + sin * half,
    sin, cos, cy - y0 - sin * half - cos * half, 0, 0];
  const square = region_tensor(v, x0, y0, x1, y1);
  try {
    return tf.tidy(() => {
      const batch = square.toFloat().expandDims(0);
      const out = tf.image.transform(batch, tf.tensor2d([transform]), 'bilinear', 'constant', 0,
        [CROP_SIZE, CROP_SIZE]);
      return out.squeeze([0]);
    });
  } finally {
    square.dispose();
  }
}

// Describes the largest face in view V (see views.js): { descriptor, box,
// score, faces } with BOX in the view's pixels less any border added, or
// null when there is none.
async function describe_view(v) {
  await load();
  const { found, view: input } = await detect(v);
  if (found.length === 0)
    return null;
  const area = (d) => d.box.width * d.box.height;
  const largest = found.reduce((best, d) => (area(d) > area(best) ? d : best));
  const face = await stages.timed('landmarks', () => with_landmarks(input, largest));
  const crop = await stages.timed('crop', () => levelled_crop(input, face));
  let descriptor;
  try {
    descriptor = await stages.timed('recognition', () => faceapi.computeFaceDescriptor(crop));
  } finally {
    crop.dispose();
  }
  const box = largest.box;
  const offset = input.border;
  return {
    descriptor: Array.from(descriptor),
    faces: found.length,
    confidence: largest.score,
    // How surely this picture, as turned, shows a face at all.
    surest: Math.max(...found.map((d) => d.score)),
    box: {
      x: Math.round(box.x - offset), y: Math.round(box.y - offset),
      width: Math.round(box.width), height: Math.round(box.height),
    },
  };
}

// Describes the largest face in PICTURE ({ data (RGB bytes), width,
// height }) as it stands, as describe_view() does.
function describe(picture) {
  return describe_view(views.view(picture));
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
  const picture = gray ? await stages.timed('gray copy', () => views.gray(image)) : image;
  let best = null;
  for (const degrees of [0, 90, 180, 270]) {
    if (best && best.surest >= UPRIGHT_ENOUGH)
      break;
    const v = views.view(picture, degrees);
    const face = await describe_view(v);
    // A turn must beat the upright face clearly: turned, the detector
    // now and then finds a doubtful face where there is none.
    const needed = !best ? 0 : best.surest + (best.turned === 0 ? TURN_MARGIN : 0);
    if (face && face.surest > needed) {
      const { x, y, width, height } = face.box;
      const [x1, y1] = views.back(v, x, y);
      const [x2, y2] = views.back(v, x + width, y + height);
      face.box = {
        x: Math.min(x1, x2), y: Math.min(y1, y2), width: Math.abs(x2 - x1), height: Math.abs(y2 - y1),
      };
      face.turned = degrees;
      best = face;
    }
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
// nearest certain impostors (see doc/service-figures.md, "Accuracy").
const MIDPOINT = 0.64;
const STEEPNESS = 17;
function score(d) {
  return 100 / (1 + Math.exp(STEEPNESS * (d - MIDPOINT)));
}

module.exports = { load, warm_up, unload, describe, find, detect_in, tensor_of, distance, score, tf, faceapi, UPRIGHT_ENOUGH, MIDPOINT, STEEPNESS };

'use strict';
// The face detector, SSD MobileNet v1, run on the face library's loaded
// weights with fused operations: each convolution with its bias and its
// clip to 0..6 in one pass, the depthwise layers' batch normalisation
// folded into their filters once. Run as the library runs it, batch
// normalisation alone took a third of the detector's time (one thread in
// the wasm backend), and every clip and bias another pass. The boxes are
// decoded and the overlapping ones suppressed as the library does, in
// plain arrays.
const SIZE = 512; // the side of the square the detector looks at
const EPSILON = 0.0010000000474974513;
const IOU_THRESHOLD = 0.5;
const MAX_RESULTS = 100;

let folded = null;

// The library's weights in the form the fused operations take; made once.
function weights(tf, params) {
  if (folded && folded.params === params)
    return folded;
  const pointwise = (p) => ({ filter: p.filters, bias: p.batch_norm_offset });
  // (x - mean) / sqrt(variance + eps) * scale + offset, as x * a + b.
  const depthwise = (p) => tf.tidy(() => {
    const a = p.batch_norm_scale.div(p.batch_norm_variance.add(EPSILON).sqrt());
    return {
      filter: tf.keep(p.filters.mul(a.reshape([1, 1, -1, 1]))),
      bias: tf.keep(p.batch_norm_offset.sub(p.batch_norm_mean.mul(a))),
    };
  });
  const net = params.mobilenetv1;
  const layers = params.prediction_layer;
  folded = {
    params,
    first: pointwise(net.conv_0),
    pairs: Array.from({ length: 13 }, (_, i) => ({
      depthwise: depthwise(net[`conv_${i + 1}`].depthwise_conv),
      pointwise: pointwise(net[`conv_${i + 1}`].pointwise_conv),
    })),
    extra: Array.from({ length: 8 }, (_, i) => pointwise(layers[`conv_${i}`])),
    predictors: Array.from({ length: 6 }, (_, i) => layers[`box_predictor_${i}`]),
    anchors: params.output_layer.extra_dim.dataSync(),
  };
  return folded;
}

const STRIDES = [2, 4, 6, 12]; // the pairs whose depthwise layer halves the size

// The raw predictions for INPUT, a [1, SIZE, SIZE, 3] tensor already
// scaled to -1..1: { boxes (4 per anchor), classes (3 per anchor) }.
function forward(tf, w, input) {
  return tf.tidy(() => {
    const conv = (x, p, strides, activation = 'relu6') =>
      tf.fused.conv2d({ x, filter: p.filter, strides, pad: 'same', bias: p.bias, activation });
    let x = conv(input, w.first, 2);
    let conv11 = null;
    w.pairs.forEach((pair, i) => {
      x = tf.fused.depthwiseConv2d({
        x, filter: pair.depthwise.filter, strides: STRIDES.includes(i + 1) ? 2 : 1, pad: 'same',
        bias: pair.depthwise.bias, activation: 'relu6',
      });
      x = conv(x, pair.pointwise, 1);
      if (i + 1 === 11)
        conv11 = x;
    });
    const extra = [];
    let y = x;
    w.extra.forEach((p, i) => {
      y = conv(y, p, i % 2 ? 2 : 1);
      extra.push(y);
    });
    const sources = [conv11, x, extra[1], extra[3], extra[5], extra[7]];
    const linear = (source, p) => tf.fused.conv2d({ x: source, filter: p.filters, strides: 1, pad: 'same', bias: p.bias });
    const boxes = tf.concat(sources.map((s, i) => linear(s, w.predictors[i].box_encoding_predictor).reshape([-1])));
    const classes = tf.concat(sources.map((s, i) => linear(s, w.predictors[i].class_predictor).reshape([-1])));
    return [boxes, classes];
  });
}

function iou(a, b) {
  const area = (r) => (Math.max(r[0], r[2]) - Math.min(r[0], r[2])) * (Math.max(r[1], r[3]) - Math.min(r[1], r[3]));
  const area_a = area(a);
  const area_b = area(b);
  if (area_a <= 0 || area_b <= 0)
    return 0;
  const top = Math.max(Math.min(a[0], a[2]), Math.min(b[0], b[2]));
  const left = Math.max(Math.min(a[1], a[3]), Math.min(b[1], b[3]));
  const bottom = Math.min(Math.max(a[0], a[2]), Math.max(b[0], b[2]));
  const right = Math.min(Math.max(a[1], a[3]), Math.max(b[1], b[3]));
  const overlap = Math.max(bottom - top, 0) * Math.max(right - left, 0);
  return overlap / (area_a + area_b - overlap);
}

// The faces in INPUT (see forward) surer than MIN_CONFIDENCE, as
// [{ score, top, left, bottom, right }], each side a fraction of the
// square, surest first, overlapping ones dropped (greedy, by overlap over
// 0.5) as the library drops them.
function detect(tf, params, input, min_confidence) {
  const w = weights(tf, params);
  const [box_tensor, class_tensor] = forward(tf, w, input);
  let predicted;
  let classes;
  try {
    predicted = box_tensor.dataSync();
    classes = class_tensor.dataSync();
  } finally {
    box_tensor.dispose();
    class_tensor.dispose();
  }
  const anchors = w.anchors;
  const count = anchors.length / 4;
  const candidates = [];
  for (let i = 0; i < count; i++) {
    const score = 1 / (1 + Math.exp(-classes[i * 3 + 1]));
    if (score > min_confidence)
      candidates.push({ score, i });
  }
  candidates.sort((a, b) => b.score - a.score);
  const box = (i) => {
    const [a0, a1, a2, a3] = anchors.subarray(i * 4, i * 4 + 4);
    const [p0, p1, p2, p3] = predicted.subarray(i * 4, i * 4 + 4);
    const h = a2 - a0;
    const w_ = a3 - a1;
    const cy = p0 / 10 * h + (a0 + h / 2);
    const cx = p1 / 10 * w_ + (a1 + w_ / 2);
    const half_h = Math.exp(p2 / 5) * h / 2;
    const half_w = Math.exp(p3 / 5) * w_ / 2;
    return [cy - half_h, cx - half_w, cy + half_h, cx + half_w];
  };
  const selected = [];
  for (const c of candidates) {
    if (selected.length >= Math.min(MAX_RESULTS, count))
      break;
    c.box = box(c.i);
    if (selected.every((s) => iou(c.box, s.box) <= IOU_THRESHOLD))
      selected.push(c);
  }
  return selected.map(({ score, box: [top, left, bottom, right] }) => ({
    score, top: Math.max(0, top), left: Math.max(0, left), bottom: Math.min(1, bottom), right: Math.min(1, right),
  }));
}

module.exports = { detect, SIZE };

'use strict';
// A decoded picture as the nets look at it: turned a quarter at a time and
// framed by a black border, without copying it. Only what the nets need is
// made from a view: the detector's input (the view as the library would
// square and scale it, 512 × 512) and small regions around a face. A
// picture of 2560 pixels as a tensor was 52 MB, turning it took half a
// second, and the detector only ever saw 512 pixels of it.
const { SIZE } = require('./detector');

// PICTURE ({ data (RGB bytes), width, height }) turned DEGREES clockwise
// (0, 90, 180 or 270) inside a black border of BORDER pixels: { picture,
// degrees, border, width, height (the view's), column (x), row (y) }, where
// pixel (x, y) of the view is pixel row(y) + column(x) of the picture's
// DATA, or black when either is NaN.
function view(picture, degrees = 0, border = 0) {
  const { width: W, height: H } = picture;
  const quarter = degrees === 90 || degrees === 270;
  const inner_w = quarter ? H : W;
  const inner_h = quarter ? W : H;
  // Where pixel (x, y) of the turned picture lies: BASE + x * DX + y * DY.
  const [base, dx, dy] = {
    0: [0, 1, W],
    90: [(H - 1) * W, -W, 1],
    180: [(H - 1) * W + W - 1, -1, -W],
    270: [W - 1, W, -1],
  }[degrees];
  return {
    picture, degrees, border,
    width: inner_w + 2 * border, height: inner_h + 2 * border,
    // Offsets, in pixels, of column X and row Y; NaN outside the picture.
    column: (x) => (x < border || x >= border + inner_w ? NaN : (x - border) * dx),
    row: (y) => (y < border || y >= border + inner_h ? NaN : base + (y - border) * dy),
  };
}

const f32 = Math.fround;

// The detector's input for VIEW, as the library makes it from a tensor of
// the whole view: padded to a square with black below or to the right,
// scaled to SIZE × SIZE by bilinear sampling without corner alignment
// (TensorFlow's resizeBilinear), then mapped to -1..1. A Float32Array of
// SIZE * SIZE * 3.
function detector_input(v) {
  const data = v.picture.data;
  const side = Math.max(v.width, v.height);
  const scale = f32(side / SIZE);
  // Per output row (column): the offsets of its two source rows (columns)
  // or BLACK, and how far it lies between them.
  const taps = (offset, black) => {
    const near = new Int32Array(SIZE);
    const far = new Int32Array(SIZE);
    const frac = new Float32Array(SIZE);
    const at = (n) => {
      const o = offset(n);
      return Number.isNaN(o) ? black : o;
    };
    for (let i = 0; i < SIZE; i++) {
      const source = f32(i * scale);
      const lo = Math.floor(source);
      near[i] = at(lo);
      far[i] = at(Math.min(side - 1, Math.ceil(source)));
      frac[i] = source - lo;
    }
    return { near, far, frac };
  };
  // Row offsets are never negative; a turned view's column offsets may be.
  const BLACK_ROW = -1;
  const BLACK_COLUMN = -(2 ** 30);
  const rows = taps((y) => (y < v.height ? v.row(y) : NaN), BLACK_ROW);
  const cols = taps((x) => (x < v.width ? v.column(x) : NaN), BLACK_COLUMN);
  const at = (row, column) => (row === BLACK_ROW || column === BLACK_COLUMN ? -1 : (row + column) * 3);
  const sample = (a, c) => (a >= 0 ? data[a + c] : 0);
  const out = new Float32Array(SIZE * SIZE * 3);
  let o = 0;
  for (let i = 0; i < SIZE; i++) {
    const top = rows.near[i];
    const bottom = rows.far[i];
    const fy = rows.frac[i];
    for (let j = 0; j < SIZE; j++) {
      const fx = cols.frac[j];
      const tl = at(top, cols.near[j]);
      const tr = at(top, cols.far[j]);
      const bl = at(bottom, cols.near[j]);
      const br = at(bottom, cols.far[j]);
      for (let c = 0; c < 3; c++) {
        const a = sample(tl, c);
        const b = sample(tr, c);
        const d = sample(bl, c);
        const e = sample(br, c);
        const t = f32(a + f32(f32(b - a) * fx));
        const u = f32(d + f32(f32(e - d) * fx));
        out[o++] = f32(f32(f32(t + f32(f32(u - t) * fy)) / 127.5) - 1);
      }
    }
  }
  return out;
}

// The region of VIEW from (X0, Y0) up to (X1, Y1), within the view, as an
// Int32Array of its RGB values, row by row (black in the border).
function region(v, x0, y0, x1, y1) {
  const data = v.picture.data;
  const out = new Int32Array((x1 - x0) * (y1 - y0) * 3);
  const columns = new Float64Array(x1 - x0);
  for (let x = x0; x < x1; x++)
    columns[x - x0] = v.column(x);
  let o = 0;
  for (let y = y0; y < y1; y++) {
    const row = v.row(y);
    for (let i = 0; i < columns.length; i++, o += 3) {
      const at = (row + columns[i]) * 3;
      if (at >= 0) {
        out[o] = data[at];
        out[o + 1] = data[at + 1];
        out[o + 2] = data[at + 2];
      }
    }
  }
  return out;
}

// Where point (TX, TY) of view V, less its border, lies in the picture
// before the turn.
function back(v, tx, ty) {
  const { width: w, height: h } = v.picture;
  return {
    0: [tx, ty],
    90: [ty, h - tx],
    180: [w - tx, h - ty],
    270: [w - ty, tx],
  }[v.degrees];
}

// PICTURE in gray: each pixel's three channels its luma, rounded as
// TensorFlow rounds (half to even), computed in 32-bit floats as the
// nets' own conversion did.
function gray(picture) {
  const { data } = picture;
  const out = new Uint8Array(data.length);
  const [kr, kg, kb] = [f32(0.299), f32(0.587), f32(0.114)];
  for (let i = 0; i < data.length; i += 3) {
    const luma = f32(f32(f32(data[i] * kr) + f32(data[i + 1] * kg)) + f32(data[i + 2] * kb));
    let rounded = Math.round(luma);
    if (rounded - luma === 0.5 && rounded % 2 !== 0)
      rounded -= 1;
    out[i] = out[i + 1] = out[i + 2] = rounded;
  }
  return { ...picture, data: out };
}

module.exports = { view, detector_input, region, back, gray };

'use strict';
// Where a comparison's time goes, for bench/profile.js: off unless
// recording, then each stage's milliseconds add up until taken.
const { performance } = require('node:perf_hooks');

let totals = null;

function record() {
  totals = {};
}

// The totals since record(), and recording stops.
function take() {
  const taken = totals;
  totals = null;
  return taken;
}

// Runs FN (sync or async) and adds its time to STAGE.
async function timed(stage, fn) {
  if (!totals)
    return fn();
  const started = performance.now();
  try {
    return await fn();
  } finally {
    if (totals)
      totals[stage] = (totals[stage] || 0) + performance.now() - started;
  }
}

module.exports = { record, take, timed };

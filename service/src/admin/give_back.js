'use strict';
// Memory given back after a flood of connections. What a flood's
// connections held (their TLS state and buffers, freed when they close)
// lies in the middle of the main thread's heap, and glibc gives freed
// memory back only from the top of a heap unless malloc_trim asks it to
// (native/trim.c): after 1,000 uploads at once, about 100 MB stays
// resident for good. So when at least FLOOD connections have closed since
// the most that were open at once, the service trims once and logs what
// it gave back. A steady load keeps its connections near its peak and
// reuses what it frees: it triggers nothing.
const path = require('node:path');

const FLOOD = 100;
const CHECK_MS = 10e3;
const ROOT = path.join(__dirname, '..', '..');
const NATIVE = path.join(ROOT, 'native', 'build', 'trim.node');

// { trim } from FILE, or { trim: null, why } when it cannot be loaded.
function load_trim(file = NATIVE) {
  try {
    return { trim: require(file).trim };
  } catch (error) {
    const why = error.code === 'MODULE_NOT_FOUND' ? 'not built: npm ci builds it where a C compiler is' : error.message;
    return { trim: null, why: `${path.relative(ROOT, file)}: ${why}` };
  }
}

// Watches SERVER's connections: OPEN() says how many it holds now, and
// the most at once is noted as each comes. OPTIONS: { log, flood,
// check_ms, trim (a function, or null with why: the reason) }; without
// trim, the native one. Returns check (the timer calls it every check_ms;
// true when it trimmed or would have) and stop.
function give_back(server, open, options = {}) {
  const flood = options.flood || FLOOD;
  const log = options.log || (() => {});
  const { trim, why } = 'trim' in options ? options : load_trim();
  let peak = 0;
  let told = false;
  server.on('connection', () => {
    peak = Math.max(peak, open());
  });
  const check = () => {
    const now = open();
    if (peak - now < flood)
      return false;
    const closed = peak - now;
    peak = now;
    if (!trim) {
      if (!told)
        log(`${closed} connections closed since the most open at once: memory not given back (${why})`);
      told = true;
      return true;
    }
    const mb = (bytes) => (bytes / 2 ** 20).toFixed(0);
    const before = process.memoryUsage.rss();
    const started = process.hrtime.bigint();
    trim();
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    log(`${closed} connections closed since the most open at once: memory given back in ${ms.toFixed(0)} ms, ` +
      `${mb(before)} MB to ${mb(process.memoryUsage.rss())} MB`);
    return true;
  };
  const timer = setInterval(check, options.check_ms || CHECK_MS);
  timer.unref();
  const stop = () => clearInterval(timer);
  server.once('close', stop);
  return { check, stop };
}

module.exports = { give_back, load_trim, FLOOD };

'use strict';
// What the service may cost at its worst, from its settings, and the
// default shape of the pool that fits a memory budget. The figures are
// measured (bench/memory.js and bench/load.js; see doc/service-figures.md).
const os = require('node:os');

const MB = 1 << 20;

// The process itself with no comparison thread: Node.js, libvips, the
// service's modules, and what the threads that ended leave behind.
const BASE_BYTES = 160 * MB;
// One comparison thread at its peak: loaded and warmed up, comparing the
// costliest photos the service accepts (16 MP noise against a 16 MP group
// photo: every turn looked at), its decoding included: measured 0.57 GB
// at most (AVIF noise).
const WORKER_PEAK_BYTES = 640 * MB;
// Each body held, at the worst moment of each: as read, as text, as JSON
// and as photos.
const BODY_FACTOR = 3.75;
// An open connection: TLS state and buffers (about 20 KB idle, measured),
// and for a caller waiting in the queue at most 16 KB of its body, read
// before the service stops reading (see admission.js).
const CONNECTION_BYTES = 100 * 1024;

const DEFAULT_WAITING = 8;

function cores() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

// The worst case of SETTINGS { workers, max_waiting, max_body,
// max_connections }: { bytes, terms } (TERMS say how, naming the settings).
function worst_case(s) {
  const gb = (bytes) => `${(bytes / 1024 ** 3).toFixed(2)} GB`;
  const parts = [
    [BASE_BYTES, `${gb(BASE_BYTES)} for the process itself`],
    [s.workers * WORKER_PEAK_BYTES,
      `FACE_SERVICE_WORKERS ${s.workers} × ${gb(WORKER_PEAK_BYTES)} a comparison thread at its peak`],
    [(s.workers + s.max_waiting) * BODY_FACTOR * s.max_body,
      `(FACE_SERVICE_WORKERS ${s.workers} + FACE_SERVICE_MAX_WAITING ${s.max_waiting}) × ${BODY_FACTOR} × FACE_SERVICE_MAX_BODY ${s.max_body} bytes`],
    [s.max_connections * CONNECTION_BYTES,
      `FACE_SERVICE_MAX_CONNECTIONS ${s.max_connections} × ${CONNECTION_BYTES / 1024} KB`],
  ];
  return { bytes: parts.reduce((sum, [bytes]) => sum + bytes, 0), terms: parts.map(([, text]) => text) };
}

// The fewest connections a budget too small for the defaults lowers
// FACE_SERVICE_MAX_CONNECTIONS to: a quarter of them are kept for
// addresses holding none (admission.js), and a few callers must still
// find a place in the queue.
const MIN_CONNECTIONS = 64;

// The pool's shape for GIVEN settings (those not set are undefined) within
// BUDGET bytes on CORES: { workers, max_waiting, threads, max_connections }.
// Workers: one per core and the plan's wide one (see plan.js; 1 on one
// core), fewer when the budget says so (with the wasm threads given, one
// per two cores, 1 below 4 cores, as before the plan of threads); waiting
// slots: 8, fewer likewise; connections: CONNECTIONS (the default), and
// only when one worker and no waiting slot still do not fit, as many as
// fit, down to MIN_CONNECTIONS. Wasm threads: as given, else undefined:
// the plan's (plan.js); the budget does not count them (they share their
// worker's memory).
function default_shape(given, budget, total_cores = cores(), connections = given.max_connections) {
  const threads = given.threads;
  let max_connections = given.max_connections !== undefined ? given.max_connections : connections;
  const fits = (workers, max_waiting) => worst_case({ ...given, workers, max_waiting, max_connections }).bytes <= budget;
  let workers = given.workers;
  if (workers === undefined) {
    if (threads === undefined)
      workers = total_cores < 2 ? 1 : total_cores + 1;
    else
      workers = total_cores < 4 ? 1 : Math.floor(total_cores / 2);
    while (workers > 1 && !fits(workers, given.max_waiting === undefined ? 0 : given.max_waiting))
      workers--;
  }
  let max_waiting = given.max_waiting;
  if (max_waiting === undefined) {
    max_waiting = DEFAULT_WAITING;
    while (max_waiting > 0 && !fits(workers, max_waiting))
      max_waiting--;
  }
  if (given.max_connections === undefined && !fits(workers, max_waiting)) {
    const rest = budget - worst_case({ ...given, workers, max_waiting, max_connections: 0 }).bytes;
    max_connections = Math.max(MIN_CONNECTIONS, Math.min(max_connections, Math.floor(rest / CONNECTION_BYTES)));
  }
  return { workers, max_waiting, threads, max_connections };
}

// What SHAPE (from default_shape) holds below the defaults it would have
// had with no budget to fit (GIVEN, CORES and CONNECTIONS as there):
// "NAME N (not M)" for each, for the line that says so.
function lowered(given, shape, total_cores = cores(), connections = given.max_connections) {
  const free = default_shape(given, Infinity, total_cores, connections);
  const names = { workers: 'FACE_SERVICE_WORKERS', max_waiting: 'FACE_SERVICE_MAX_WAITING', max_connections: 'FACE_SERVICE_MAX_CONNECTIONS' };
  return Object.entries(names).filter(([key]) => shape[key] < free[key])
    .map(([key, name]) => `${name} ${shape[key]} (not ${free[key]})`);
}

// The least budget one comparison needs with GIVEN settings: one worker
// (or those given), no waiting slot (or those given), the connections
// given or the fewest: worst_case's { bytes, terms } for them.
function least_budget(given) {
  return worst_case({
    ...given, workers: given.workers || 1, max_waiting: given.max_waiting || 0,
    max_connections: given.max_connections !== undefined ? given.max_connections : MIN_CONNECTIONS,
  });
}

// The margin left out of a cgroup's limit FOUND (memory.js's memory_found)
// when the budget is the limit: what the cgroup held as the service planned
// that is not this process's own (another process, the one this one
// started itself from, files it cached, the kernel's), and at least
// MARGIN_FLOOR, for what its files and the kernel will hold once it runs
// (measured in a container: see doc/service-figures.md).
const MARGIN_FLOOR = 64 * MB;

function margin(found) {
  const others = found.in_use !== null && found.own !== null ? found.in_use - found.own : 0;
  return Math.max(MARGIN_FLOOR, others);
}

// FACE_SERVICE_MEMORY's default for the memory FOUND: { bytes, margin,
// text }. In a cgroup with a limit, the limit less the margin: the limit is
// the container's or the unit's own. On the host, half: a machine runs
// other things.
function default_budget(found) {
  const gb = (bytes) => `${(bytes / 1024 ** 3).toFixed(2)} GB`;
  if (!found.limited)
    return { bytes: Math.floor(found.bytes / 2), margin: null, text: `half of ${gb(found.bytes)} found: ${found.from}` };
  const kept = margin(found);
  return { bytes: Math.max(0, found.bytes - kept), margin: kept, text: `${gb(found.bytes)} found: ${found.from}, less a margin of ${gb(kept)}` };
}

// Null when SETTINGS fit BUDGET, else the reason, naming the settings and
// the excess.
function over_budget(settings, budget) {
  const { bytes, terms } = worst_case(settings);
  if (bytes <= budget)
    return null;
  const gb = (b) => `${(b / 1024 ** 3).toFixed(2)} GB`;
  return `the worst case of these settings, ${gb(bytes)}, exceeds FACE_SERVICE_MEMORY (${gb(budget)}) by ` +
    `${gb(bytes - budget)}: ${terms.join(' + ')}`;
}

module.exports = { cores, worst_case, default_shape, lowered, least_budget, default_budget, margin, over_budget,
  MIN_CONNECTIONS, MARGIN_FLOOR, BASE_BYTES, WORKER_PEAK_BYTES, BODY_FACTOR, CONNECTION_BYTES, DEFAULT_WAITING };

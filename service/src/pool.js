'use strict';
// Comparisons run in a pool of worker threads, each with its own copy of
// the nets, so that the main thread only ever speaks HTTP, checks tokens
// and queues. A request takes a slot before its body is read: at most
// WORKERS comparisons run and MAX_WAITING wait (their photos in memory),
// and a request beyond that is refused before it costs anything.
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const SCRIPT = path.join(__dirname, 'worker.js');

// What one worker costs at its peak, measured (see doc/service.md): its
// nets, its wasm threads' memory and a comparison of two large photos.
const WORKER_BYTES = 600 << 20;

function cores() {
  return typeof os.availableParallelism === 'function' ? os.availableParallelism() : os.cpus().length;
}

// The default shape of the pool on this machine: { workers, threads }.
// A worker per two cores: under load each comparison then has about two
// cores (more workers of one thread would compare more per second, fewer
// threads each cost a lone client's wait). Four wasm threads per worker:
// a lone comparison takes half the time it takes on one, and under load
// the spare threads only wait. Below four cores one worker has them all.
// Workers together take at most half the machine's memory.
function default_shape(total_cores = cores(), memory = os.totalmem()) {
  if (total_cores < 4)
    return { workers: 1, threads: Math.max(1, total_cores) };
  const by_memory = Math.max(1, Math.floor(memory / 2 / WORKER_BYTES));
  return { workers: Math.min(Math.floor(total_cores / 2), by_memory), threads: 4 };
}

class Gone extends Error {}

class Pool {
  // OPTIONS: { workers, threads, max_waiting, log, gray_against_colour,
  // script and script_data (another worker script and what it is given,
  // for tests) }.
  constructor(options) {
    this.script = options.script || SCRIPT;
    this.size = options.workers;
    this.threads = options.threads;
    this.capacity = options.workers + options.max_waiting;
    this.log = options.log || (() => {});
    this.worker_data = { threads: options.threads, gray_against_colour: options.gray_against_colour, ...options.script_data };
    this.taken = 0;          // slots held, by requests still reading or by jobs
    this.queue = [];         // jobs waiting for a worker
    this.idle = [];
    this.running = new Map(); // worker -> job
    this.workers = new Set();
    this.closing = null;
    this.next_id = 1;
  }

  // Resolves once every worker has loaded its nets. When one cannot, the
  // others are stopped and it rejects, with no thread left behind.
  async start() {
    const started = await Promise.allSettled(Array.from({ length: this.size }, () => this.spawn()));
    const failed = started.find((s) => s.status === 'rejected');
    if (failed) {
      await this.close();
      throw failed.reason;
    }
  }

  spawn() {
    return new Promise((resolve, reject) => {
      const worker = new Worker(this.script, { workerData: this.worker_data });
      let ready = false;
      this.workers.add(worker);
      worker.on('message', (message) => {
        if (message.ready) {
          ready = true;
          this.idle.push(worker);
          this.dispatch();
          resolve();
        } else if (message.failed) {
          reject(new Error(`a comparison thread failed to start: ${message.failed}`));
        } else {
          this.finished(worker, message);
        }
      });
      worker.on('error', (error) => {
        this.log(`comparison thread failed: ${error && error.stack ? error.stack : error}`);
        if (!ready)
          reject(error);
      });
      worker.on('exit', (code) => {
        // A thread that ends before it is ready (the backend's abort ends
        // it with no error event) must not leave start() waiting forever.
        if (!ready)
          reject(new Error(`a comparison thread ended while starting (exit code ${code})`));
        this.exited(worker, ready);
      });
    });
  }

  exited(worker, was_ready) {
    this.workers.delete(worker);
    this.idle = this.idle.filter((w) => w !== worker);
    const job = this.running.get(worker);
    if (job) {
      this.running.delete(worker);
      this.settle(job, null, new Error('the comparison thread ended during the comparison'));
    }
    // A thread lost while serving is replaced; one that never started is not.
    if (was_ready && !this.closing)
      this.spawn().catch((error) => this.log(error.message));
    this.check_closed();
  }

  // A slot for one comparison, or null when the pool is full or closing.
  reserve() {
    if (this.closing || this.taken >= this.capacity)
      return null;
    this.taken++;
    return new Slot(this);
  }

  free() {
    this.taken--;
    this.check_closed();
  }

  submit(slot, photos) {
    return new Promise((resolve, reject) => {
      const job = { id: this.next_id++, slot, photos, resolve, reject, started: false };
      slot.job = job;
      this.queue.push(job);
      this.dispatch();
    });
  }

  dispatch() {
    while (this.idle.length > 0 && this.queue.length > 0) {
      // The thread that finished last: its caches are the warmest.
      const worker = this.idle.pop();
      const job = this.queue.shift();
      job.started = true;
      this.running.set(worker, job);
      const photos = job.photos;
      job.photos = null;
      worker.postMessage({ id: job.id, photos }, photos.map((p) => p.buffer));
    }
  }

  finished(worker, message) {
    const job = this.running.get(worker);
    this.running.delete(worker);
    this.idle.push(worker);
    if (job)
      this.settle(job, message, null);
    this.dispatch();
  }

  settle(job, message, error) {
    job.slot.done();
    if (error)
      job.reject(error);
    else
      job.resolve(message);
  }

  // Drops JOB if it has not started: its client has gone.
  drop(job) {
    const at = this.queue.indexOf(job);
    if (at < 0)
      return false;
    this.queue.splice(at, 1);
    job.slot.done();
    job.reject(new Gone('dropped'));
    return true;
  }

  // Refuses new comparisons, lets the queued and running ones finish, then
  // stops every thread; resolves once all have ended.
  close() {
    if (!this.closing) {
      this.closing = {};
      this.closing.done = new Promise((resolve) => { this.closing.resolve = resolve; });
      this.check_closed();
    }
    return this.closing.done;
  }

  check_closed() {
    if (!this.closing || this.queue.length > 0 || this.running.size > 0)
      return;
    if (!this.closing.stopping) {
      this.closing.stopping = true;
      for (const worker of this.workers)
        worker.postMessage({ stop: true });
    }
    if (this.workers.size === 0)
      this.closing.resolve();
  }

  stats() {
    return { taken: this.taken, waiting: this.queue.length, running: this.running.size, workers: this.workers.size };
  }
}

// One request's place in the pool, from before its body is read to the
// end of its comparison. Freed exactly once: by release() when the
// request ends before comparing, or when its comparison ends or is dropped.
class Slot {
  constructor(pool) {
    this.pool = pool;
    this.held = true;
    this.job = null;
  }

  // The worker's message for PHOTOS (two Uint8Arrays, handed over: they
  // are unusable here afterwards); rejects with Gone when the pool closed
  // before it could start.
  run(photos) {
    if (this.pool.closing && this.pool.closing.stopping) {
      this.release();
      return Promise.reject(new Gone('closing'));
    }
    return this.pool.submit(this, photos);
  }

  // The client has gone: its comparison is dropped unless it has started.
  cancel() {
    if (this.job)
      return this.pool.drop(this.job);
    this.release();
    return true;
  }

  release() {
    if (this.job === null)
      this.done();
  }

  done() {
    if (!this.held)
      return;
    this.held = false;
    this.pool.free();
  }
}

module.exports = { Pool, Gone, default_shape, WORKER_BYTES };

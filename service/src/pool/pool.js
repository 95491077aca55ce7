'use strict';
// Comparisons run in a pool of worker threads, each with its own copy of
// the nets, so that the main thread only ever speaks HTTP, checks tokens
// and queues. A request takes a slot before its body is read: at most
// WORKERS comparisons run and MAX_WAITING wait (their photos in memory),
// and a request beyond that is refused before it costs anything.
//
// The pool is elastic: MIN_WORKERS threads are loaded before start()
// resolves; while comparisons wait and fewer than WORKERS threads run, one
// more is started (it takes work once warmed up); a thread idle for
// IDLE_SECONDS ends, down to MIN_WORKERS. A thread whose memory has grown
// past RETIRE_BYTES after a comparison ends and, when needed, a fresh one
// takes its place: the wasm heap never shrinks, so a costly photo would
// otherwise cost its memory for as long as the thread lives. A comparison
// running past COMPARE_SECONDS ends with its thread. How many wasm
// threads each thread runs, and which idle one takes a comparison, is the
// plan's (plan.js): a lone caller gets the wide thread.
const { EventEmitter } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const { cores } = require('./budget');
const plan = require('./plan');
const { Others } = require('./others');

const SCRIPT = path.join(__dirname, 'worker.js');

// A thread reporting more than this after a comparison (its wasm heap and
// its own JS heap) is retired. Measured (doc/service-figures.md): 270 MB
// idle and warmed up, 360 MB after any of the photos measured, the
// costliest ones included; a thread past 480 MB has met something
// costlier still.
const RETIRE_BYTES = 480 << 20;

// The young generation of a thread's JS heap, in MB. The nets work in the
// wasm heap; what a thread's JS makes is small and short-lived, and V8's
// default young generation cost about 30 MB resident a thread at its peak
// (8 clients on 2.5 MP pairs, 7 threads: 3.04 GB peak for the process
// tree, 2.84 GB with 4 MB; see doc/service-figures.md).
const YOUNG_GENERATION_MB = 4;

class Gone extends Error {}

// A comparison that ran past the time limit; its thread was ended.
class TimeLimit extends Error {
  constructor(seconds) {
    super(`a comparison ran past ${seconds} s; its thread was ended`);
    this.stack = this.message; // one line in the log
  }
}

// Events, for the metrics: 'spawned'; 'retired' (why: idle, memory,
// time_limit); 'dispatched' (seconds the job waited for its thread);
// 'compared' (seconds it took there).
class Pool extends EventEmitter {
  // OPTIONS: { workers (the most), min_workers (default: workers),
  // idle_seconds (default 60), compare_seconds (default 30), retire_bytes,
  // threads (wasm threads per thread; default: by the plan), cores
  // (default: those this process may use), others (the cores other
  // processes keep busy, { start, stop, busy }; default: sampled, see
  // others.js), max_waiting, log,
  // gray_against_colour, script and script_data (another worker script
  // and what it is given, for tests) }.
  constructor(options) {
    super();
    this.script = options.script || SCRIPT;
    this.most = options.workers;
    this.least = Math.min(options.min_workers === undefined ? options.workers : options.min_workers, options.workers);
    this.idle_ms = (options.idle_seconds === undefined ? 60 : options.idle_seconds) * 1000;
    this.compare_seconds = options.compare_seconds === undefined ? 30 : options.compare_seconds;
    this.retire_bytes = options.retire_bytes || RETIRE_BYTES;
    this.threads = options.threads;
    this.plan = plan.plan_of(options.cores || cores(), options.threads);
    // Only a plan of two widths asks what other processes do.
    this.others = options.others || (this.plan.wide !== this.plan.narrow ? new Others() : { start() {}, stop() {}, busy: () => 0 });
    this.capacity = options.workers + options.max_waiting;
    this.log = options.log || (() => {});
    this.worker_data = { gray_against_colour: options.gray_against_colour, ...options.script_data };
    this.taken = 0;          // slots held, by requests still reading or by jobs
    this.queue = [];         // jobs waiting for a worker
    this.idle = [];          // ready workers without a job, the last to finish last
    this.running = new Map(); // worker -> job
    this.busy = 0;            // wasm threads of the workers running a job
    this.workers = new Set(); // every thread not yet ended, starting ones too
    this.starting = 0;
    this.leaving = new Set(); // told to stop, not yet ended
    this.timers = new Map();  // idle worker -> its idle timer
    this.closing = null;
    this.next_id = 1;
    this.counts = { started: 0, retired_idle: 0, retired_memory: 0, timed_out: 0, compared: 0 };
    // Called whenever a slot is freed or a comparison ends (the queue in
    // front of the pool listens: see admission.js).
    this.on_free = () => {};
  }

  // Resolves once MIN_WORKERS threads have loaded and warmed their nets.
  // When one cannot, the others are stopped and it rejects, with no thread
  // left behind.
  async start() {
    this.others.start();
    const started = await Promise.allSettled(Array.from({ length: this.least }, () => this.spawn()));
    const failed = started.find((s) => s.status === 'rejected');
    if (failed) {
      await this.close();
      throw failed.reason;
    }
  }

  spawn() {
    this.starting++;
    this.counts.started++;
    this.emit('spawned');
    const width = plan.next_width(this.plan, this.widths());
    return new Promise((resolve, reject) => {
      const worker = new Worker(this.script, {
        workerData: { ...this.worker_data, threads: width },
        resourceLimits: { maxYoungGenerationSizeMb: YOUNG_GENERATION_MB },
      });
      worker.width = width;
      let ready = false;
      this.workers.add(worker);
      worker.on('message', (message) => {
        if (message.ready) {
          ready = true;
          this.starting--;
          worker.scratch = message.scratch;
          if (this.closing)
            this.stop(worker);
          else
            this.became_idle(worker);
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
        if (!ready) {
          this.starting--;
          reject(new Error(`a comparison thread ended while starting (exit code ${code})`));
        }
        this.exited(worker, ready);
      });
    });
  }

  // The wasm threads of each thread serving or starting.
  widths(except) {
    return [...this.workers].filter((w) => w !== except && !this.leaving.has(w)).map((w) => w.width);
  }

  // Starts threads while comparisons wait for more than those starting,
  // up to the most; keeps the least, and the wide thread of the plan.
  grow() {
    if (this.closing)
      return;
    const serving = () => this.workers.size - this.leaving.size;
    const wide_missing = () => !this.widths().includes(this.plan.wide);
    while (serving() < this.most && (serving() < this.least || this.queue.length > this.starting || wide_missing())) {
      this.spawn().catch((error) => this.log(error.message));
    }
  }

  became_idle(worker) {
    this.idle.push(worker);
    if (this.idle_ms <= 0 || !Number.isFinite(this.idle_ms))
      return;
    const timer = setTimeout(() => {
      this.timers.delete(worker);
      if (this.workers.size - this.leaving.size > this.least && this.idle.includes(worker) &&
          plan.may_retire(this.plan, worker.width, this.widths(worker))) {
        this.counts.retired_idle++;
        this.emit('retired', 'idle');
        this.stop(worker);
        this.log(`a comparison thread idle for ${this.idle_ms / 1000} s ends (${this.workers.size - this.leaving.size} left)`);
      }
    }, this.idle_ms);
    timer.unref();
    this.timers.set(worker, timer);
  }

  // Takes WORKER out of service and tells it to end once idle.
  stop(worker) {
    this.idle = this.idle.filter((w) => w !== worker);
    this.clear_timer(worker);
    if (this.leaving.has(worker))
      return;
    this.leaving.add(worker);
    worker.postMessage({ stop: true });
  }

  clear_timer(worker) {
    const timer = this.timers.get(worker);
    if (timer) {
      clearTimeout(timer);
      this.timers.delete(worker);
    }
  }

  exited(worker, was_ready) {
    this.workers.delete(worker);
    this.leaving.delete(worker);
    this.clear_timer(worker);
    this.idle = this.idle.filter((w) => w !== worker);
    // A thread ended by force leaves its backend's scripts behind.
    if (worker.scratch)
      fs.rmSync(worker.scratch, { recursive: true, force: true });
    const job = this.running.get(worker);
    if (job) {
      this.stop_running(worker);
      this.settle(job, null, new Error('the comparison thread ended during the comparison'));
    }
    // A thread lost while serving is replaced as needed; one that never
    // started is not (its cause would end the next one too). With no
    // thread left to serve them, the comparisons waiting fail.
    if (was_ready)
      this.grow();
    else if (this.workers.size === 0)
      for (const waiting of this.queue.splice(0))
        this.settle(waiting, null, new Error('no comparison thread could be started'));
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
    this.on_free();
  }

  submit(slot, photos) {
    return new Promise((resolve, reject) => {
      const job = { id: this.next_id++, slot, photos, resolve, reject, started: false, timer: null, at: process.hrtime.bigint() };
      slot.job = job;
      this.queue.push(job);
      this.dispatch();
      this.grow();
    });
  }

  dispatch() {
    while (this.idle.length > 0 && this.queue.length > 0) {
      const at = plan.pick(this.plan, this.idle.map((w) => w.width), this.busy, this.others.busy());
      if (at < 0) // only the wide thread is idle, and the cores are busy
        break;
      const [worker] = this.idle.splice(at, 1);
      this.clear_timer(worker);
      const job = this.queue.shift();
      job.started = true;
      const now = process.hrtime.bigint();
      this.emit('dispatched', Number(now - job.at) / 1e9);
      job.at = now;
      this.running.set(worker, job);
      this.busy += worker.width;
      const photos = job.photos;
      job.photos = null;
      if (this.compare_seconds > 0) {
        job.timer = setTimeout(() => this.overran(worker, job), this.compare_seconds * 1000);
        job.timer.unref();
      }
      worker.postMessage({ id: job.id, photos }, photos.map((p) => p.buffer));
    }
  }

  // JOB ran past the time limit: it fails, and its thread, busy for as
  // long as the nets take, is ended; a fresh one is started as needed.
  overran(worker, job) {
    if (this.running.get(worker) !== job)
      return;
    this.stop_running(worker);
    this.counts.timed_out++;
    this.emit('retired', 'time_limit');
    this.leaving.add(worker);
    this.settle(job, null, new TimeLimit(this.compare_seconds));
    worker.terminate();
    this.grow();
  }

  finished(worker, message) {
    const job = this.running.get(worker);
    if (!job) // a late reply of a thread being ended
      return;
    this.stop_running(worker);
    this.counts.compared++;
    if (message.memory > this.retire_bytes && !this.closing) {
      // Its heap keeps what the costliest comparison took: a fresh thread
      // costs less. Told to stop before the reply, so it is not counted
      // as serving when the pool decides whether to grow.
      this.counts.retired_memory++;
      this.emit('retired', 'memory');
      this.log(`a comparison thread holds ${Math.round(message.memory / 1048576)} MB after a comparison: ` +
        `replaced (the bound is ${Math.round(this.retire_bytes / 1048576)} MB)`);
      this.leaving.add(worker);
      worker.postMessage({ stop: true });
      this.grow();
    } else if (this.closing) {
      this.idle.push(worker);
    } else {
      this.became_idle(worker);
    }
    this.settle(job, message, null);
    this.dispatch();
  }

  stop_running(worker) {
    this.running.delete(worker);
    this.busy -= worker.width;
  }

  settle(job, message, error) {
    clearTimeout(job.timer);
    if (job.started)
      this.emit('compared', Number(process.hrtime.bigint() - job.at) / 1e9);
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
      // Starting threads are stopped once ready (see spawn).
      for (const worker of [...this.idle])
        this.stop(worker);
    }
    if (this.workers.size === 0) {
      this.others.stop();
      this.closing.resolve();
    }
  }

  // Threads loaded and serving, busy or not.
  warm() {
    return this.workers.size - this.starting - this.leaving.size;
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
  // before it could start, with TimeLimit when it ran too long.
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

module.exports = { Pool, Gone, TimeLimit, RETIRE_BYTES };

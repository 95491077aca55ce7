'use strict';
// The queue in front of the pool: a comparison whose token is good waits
// here for a slot with its body unread, so that waiting costs a connection
// (TCP holds the client back) and not a body. Slots go to the waiting in
// the order they came, as the pool frees them. At most MAX_QUEUE wait, each
// for at most QUEUE_SECONDS; past either, the caller is told when to come
// back: the wait expected from the comparisons a second measured lately.

class Refused extends Error {
  // WHY: 'full', 'timeout', 'closing' or 'gone'; RETRY_AFTER: whole seconds.
  constructor(why, retry_after) {
    super(why);
    this.why = why;
    this.retry_after = retry_after;
  }
}

// Comparisons a second are measured over the last WINDOW that ended, within
// RECENT_MS; before any, each worker is taken to compare one in GUESS_MS.
const WINDOW = 64;
const RECENT_MS = 120e3;
const GUESS_MS = 2000;

class Admission {
  // OPTIONS: { pool, workers, max_queue, queue_seconds, waited (called with
  // the seconds each caller let in waited), now (for tests) }.
  constructor(options) {
    this.pool = options.pool;
    this.waited = options.waited || (() => {});
    this.workers = options.workers;
    this.max_queue = options.max_queue;
    this.queue_ms = options.queue_seconds * 1000;
    this.now = options.now || Date.now;
    this.waiting = [];  // { resolve, reject, timer, since }, first come first
    this.ended = [];    // when the last comparisons ended, oldest first
    this.seen = 0;      // the pool's count of comparisons, last looked at
    this.closed = false;
    // For the operator: how many were let in at once or after a wait, and
    // were refused, and the longest wait of those let in.
    this.stats = { admitted: 0, queued: 0, refused_full: 0, refused_timeout: 0, refused_closing: 0, gone: 0, longest_wait_ms: 0, waited_ms: 0 };
    this.pool.on_free = () => this.pump();
  }

  // Resolves to a slot of the pool; rejects with Refused. CANCEL (a
  // promise) resolving while it waits takes it out of the queue (its client
  // has gone: Refused 'gone').
  enter(cancel) {
    if (this.closed)
      return Promise.reject(this.refuse('closing'));
    if (this.waiting.length === 0) {
      const slot = this.pool.reserve();
      if (slot) {
        this.stats.admitted++;
        this.waited(0);
        return Promise.resolve(slot);
      }
    }
    if (this.waiting.length >= this.max_queue)
      return Promise.reject(this.refuse('full'));
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject, since: this.now(), timer: null };
      entry.timer = setTimeout(() => {
        this.remove(entry);
        reject(this.refuse('timeout'));
      }, this.queue_ms);
      entry.timer.unref();
      this.waiting.push(entry);
      this.stats.queued++;
      if (cancel)
        cancel.then(() => {
          if (this.remove(entry)) {
            this.stats.gone++;
            reject(new Refused('gone', 0));
          }
        });
    });
  }

  remove(entry) {
    const at = this.waiting.indexOf(entry);
    if (at < 0)
      return false;
    this.waiting.splice(at, 1);
    clearTimeout(entry.timer);
    return true;
  }

  // Slots to the first waiting, as many as the pool has free.
  pump() {
    this.note_ended();
    while (this.waiting.length > 0) {
      const slot = this.pool.reserve();
      if (!slot)
        return;
      const entry = this.waiting.shift();
      clearTimeout(entry.timer);
      const waited = this.now() - entry.since;
      this.stats.admitted++;
      this.stats.waited_ms += waited;
      this.stats.longest_wait_ms = Math.max(this.stats.longest_wait_ms, waited);
      this.waited(waited / 1000);
      entry.resolve(slot);
    }
  }

  // Comparisons that ended since last looked at go into the window.
  note_ended() {
    const compared = this.pool.counts.compared;
    const now = this.now();
    for (; this.seen < compared; this.seen++)
      this.ended.push(now);
    if (this.ended.length > WINDOW)
      this.ended.splice(0, this.ended.length - WINDOW);
  }

  // Comparisons a second, as measured lately (or guessed).
  rate() {
    this.note_ended();
    const now = this.now();
    while (this.ended.length > 0 && now - this.ended[0] > RECENT_MS)
      this.ended.shift();
    const guess = (this.workers * 1000) / GUESS_MS;
    if (this.ended.length < 2)
      return guess;
    const span = Math.max(now - this.ended[0], 1);
    return Math.max(((this.ended.length - 1) * 1000) / span, 1e-3);
  }

  // Whole seconds a caller coming now should expect to wait: those
  // waiting and those holding slots beyond the workers, at the rate.
  retry_after() {
    const ahead = this.waiting.length + Math.max(0, this.pool.taken - this.workers) + 1;
    return Math.max(1, Math.ceil(ahead / this.rate()));
  }

  refuse(why) {
    this.stats[`refused_${why}`]++;
    return new Refused(why, this.retry_after());
  }

  // Every one waiting is refused, and those that come later: the service
  // is shutting down.
  close() {
    this.closed = true;
    for (const entry of this.waiting.splice(0)) {
      clearTimeout(entry.timer);
      entry.reject(this.refuse('closing'));
    }
  }
}

module.exports = { Admission, Refused };

'use strict';
// The queue in front of the pool: a comparison whose token is good waits
// here for a slot with its body unread, so that waiting costs a connection
// (TCP holds the client back) and not a body. Slots go to the waiting in
// the order they came, as the pool frees them. At most MAX_QUEUE wait, each
// for at most QUEUE_SECONDS; past either, the caller is told when to come
// back: the wait expected from the comparisons a second measured lately.
// A slot given to a caller whose body has not yet come is held by that
// caller's keys (its address, its token) until the body is whole: a key
// holds at most its own few at once, and a caller whose key holds its few
// waits, letting those behind it by, so that callers who send no body
// cannot hold every slot (see filled()).

class Refused extends Error {
  // WHY: 'full', 'timeout', 'closing' or 'gone'; RETRY_AFTER: whole seconds.
  constructor(why, retry_after) {
    super(why);
    this.why = why;
    this.retry_after = retry_after;
  }
}

// Comparisons a second are measured over the last WINDOW that ended, within
// RECENT_MS, once at least MEASURED have ended within BURST_MS (a rate
// measured over a quiet spell says only how few came); and a comparison's cost (its
// time on a thread) is the median of the last COSTS, so that the rate
// after an idle spell (nothing ended lately) is the workers over that
// cost. A median, not an average: the first comparisons of a burst after
// a quiet spell run while the burst's connections are taken and a thread
// is started again, at several times the cost of the rest. Before any
// comparison, each worker is taken to compare one in GUESS_MS.
const WINDOW = 64;
const RECENT_MS = 120e3;
const MEASURED = 8;
const BURST_MS = 10e3;
const COSTS = 16;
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
    this.costs = [];    // the last comparisons' costs, in ms, oldest first
    this.filling = new Map(); // key -> slots held by bodies not yet whole
    this.closed = false;
    // For the operator: how many were let in at once or after a wait, and
    // were refused, and the longest wait of those let in.
    this.stats = { admitted: 0, queued: 0, refused_full: 0, refused_timeout: 0, refused_closing: 0, gone: 0, longest_wait_ms: 0, waited_ms: 0 };
    this.pool.on_free = () => this.pump();
    if (typeof this.pool.on === 'function')
      this.pool.on('compared', (seconds) => this.measured(seconds * 1000));
  }

  // A comparison took MS on its thread.
  measured(ms) {
    this.costs.push(ms);
    if (this.costs.length > COSTS)
      this.costs.shift();
  }

  // A comparison's cost as measured lately, or 0 before any.
  cost_ms() {
    if (this.costs.length === 0)
      return 0;
    const sorted = [...this.costs].sort((a, b) => a - b);
    return sorted[(sorted.length - 1) >> 1];
  }

  // Whether KEYS ({ key, most }, those of a caller) may take one more slot
  // before their bodies are whole.
  may_fill(keys) {
    return keys.every(({ key, most }) => (this.filling.get(key) || 0) < most);
  }

  hold(keys) {
    for (const { key } of keys)
      this.filling.set(key, (this.filling.get(key) || 0) + 1);
  }

  // The body of a caller let in with KEYS is whole, or has failed: its
  // keys hold one slot fewer, and one who waited on them may come in.
  filled(keys) {
    for (const { key } of keys) {
      const left = this.filling.get(key) - 1;
      if (left > 0)
        this.filling.set(key, left);
      else
        this.filling.delete(key);
    }
    this.pump();
  }

  // Resolves to a slot of the pool; rejects with Refused. CANCEL (a
  // promise) resolving while it waits takes it out of the queue (its client
  // has gone: Refused 'gone'). KEYS ({ key, most }, none by default): the
  // slot is held by them until filled(KEYS) is called.
  enter(cancel, keys = []) {
    if (this.closed)
      return Promise.reject(this.refuse('closing'));
    if (this.may_fill(keys) && !this.waiting.some((entry) => this.may_fill(entry.keys))) {
      const slot = this.pool.reserve();
      if (slot) {
        this.hold(keys);
        this.stats.admitted++;
        this.waited(0);
        return Promise.resolve(slot);
      }
    }
    if (this.waiting.length >= this.max_queue)
      return Promise.reject(this.refuse('full'));
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject, keys, since: this.now(), timer: null };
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

  // Slots to the first waiting whose keys may take one, as many as the
  // pool has free.
  pump() {
    this.note_ended();
    for (let at = 0; at < this.waiting.length;) {
      const entry = this.waiting[at];
      if (!this.may_fill(entry.keys)) {
        at++;
        continue;
      }
      const slot = this.pool.reserve();
      if (!slot)
        return;
      this.waiting.splice(at, 1);
      this.hold(entry.keys);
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

  // Comparisons a second: as measured, while comparisons are ending at a
  // pace (MEASURED within BURST_MS); otherwise, after a quiet spell, what
  // the workers do at the cost measured (a rate measured then would count
  // only how few came). Guessed before any comparison.
  rate() {
    this.note_ended();
    const now = this.now();
    while (this.ended.length > 0 && now - this.ended[0] > RECENT_MS)
      this.ended.shift();
    const cost = this.cost_ms();
    const capacity = (this.workers * 1000) / (cost || GUESS_MS);
    const lately = this.ended.length >= MEASURED ? now - this.ended[this.ended.length - MEASURED] : Infinity;
    if (lately > BURST_MS)
      return capacity;
    const span = Math.max(now - this.ended[0], 1);
    return Math.max(((this.ended.length - 1) * 1000) / span, 1e-3);
  }

  // Whole seconds until AHEAD more comparisons have ended, at the rate.
  seconds_for(ahead) {
    return Math.max(1, Math.ceil(ahead / this.rate()));
  }

  // Whole seconds a caller coming now should expect to wait: those
  // waiting and those holding slots beyond the workers, at the rate.
  retry_after() {
    return this.seconds_for(this.waiting.length + Math.max(0, this.pool.taken - this.workers) + 1);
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

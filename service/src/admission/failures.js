'use strict';
// Failed token requests, per client address: a bucket of BURST failures
// that refills at RATE a second. An address whose bucket is empty is told
// to wait, whatever it sends: answering a right secret then would tell a
// guesser which one was right, at full speed. A right secret never takes
// from the bucket, so a client that knows it is never slowed by its own
// requests. Each burst of failures is logged once, with the address and
// the count, when the address has been quiet for long enough that its
// bucket is full again. At most MAX_ADDRESSES are kept: past that, the one
// that failed longest ago is logged and forgotten, one at a time, so that
// many addresses failing once cannot wipe out what a guesser has earned.

const { prefix_keys, reserve_of } = require('./address_key');

const MAX_ADDRESSES = 10000;

class Failures {
  // OPTIONS: { burst, rate (a second), log, now (for tests) }.
  constructor(options) {
    this.burst = options.burst;
    this.rate = options.rate;
    this.log = options.log || (() => {});
    this.now = options.now || Date.now;
    this.max_addresses = options.max_addresses || MAX_ADDRESSES;
    // address -> { level, at, failed, refused, since, last }, the address
    // heard from longest ago first.
    this.by_address = new Map();
    this.sweeper = null;
    this.counts = { evicted: 0 };
  }

  // The bucket of ADDRESS, refilled to now.
  bucket(address) {
    const now = this.now();
    const bucket = this.by_address.get(address);
    if (!bucket)
      return null;
    bucket.level = Math.min(this.burst, bucket.level + ((now - bucket.at) / 1000) * this.rate);
    bucket.at = now;
    return bucket;
  }

  // Seconds ADDRESS must wait before it may try again, or 0.
  wait_seconds(address) {
    const bucket = this.bucket(address);
    if (!bucket || bucket.level >= 1)
      return 0;
    return Math.ceil((1 - bucket.level) / this.rate);
  }

  // ADDRESS sent a wrong client id or secret.
  failed(address) {
    let bucket = this.bucket(address);
    if (!bucket) {
      while (this.by_address.size >= this.max_addresses)
        this.evict();
      bucket = { level: this.burst, at: this.now(), failed: 0, refused: 0, since: this.now(), last: 0 };
      this.start_sweeping();
    }
    this.heard(address, bucket);
    bucket.level -= 1;
    bucket.failed++;
    bucket.last = this.now();
  }

  // ADDRESS was told to wait.
  refused(address) {
    const bucket = this.bucket(address);
    if (bucket) {
      this.heard(address, bucket);
      bucket.refused++;
      bucket.last = this.now();
    }
  }

  // ADDRESS goes last in the order of eviction.
  heard(address, bucket) {
    this.by_address.delete(address);
    this.by_address.set(address, bucket);
  }

  // Forgets the address heard from longest ago.
  evict() {
    const [address] = this.by_address.keys();
    this.counts.evicted++;
    this.forget(address, this.bucket(address));
  }

  start_sweeping() {
    if (this.sweeper)
      return;
    this.sweeper = setInterval(() => this.sweep(false), 1000);
    this.sweeper.unref();
  }

  // Logs and forgets every burst whose bucket is full again (or, with
  // ALL, every burst).
  sweep(all) {
    for (const address of [...this.by_address.keys()]) {
      const bucket = this.bucket(address);
      if (all || bucket.level >= this.burst)
        this.forget(address, bucket);
    }
    if (this.by_address.size === 0 && this.sweeper) {
      clearInterval(this.sweeper);
      this.sweeper = null;
    }
  }

  forget(address, bucket) {
    this.by_address.delete(address);
    const seconds = Math.round((bucket.last - bucket.since) / 1000);
    const waited = bucket.refused ? `; ${bucket.refused} more told to wait` : '';
    this.log(`token requests from ${address}: ${bucket.failed} with a wrong client id or secret in ${seconds} s${waited}`);
  }

  // Logs what is pending, at shutdown.
  flush() {
    this.sweep(true);
  }
}

// A /56 and a /48 may fail this many times more than one address.
const WIDER = [1, 4, 16];
// The whole service's budget of wrong secrets holds this many seconds of
// its rate at once; addresses that sent a right secret within KNOWN_MS
// (at most MAX_ADDRESSES of them) are not held back by it. Its last
// quarter is for newcomers, addresses whose widest prefix (a /48, an IPv4
// address) has no wrong secret counted: one site guessing cannot spend it
// all and have every new client told to wait.
const GLOBAL_BURST_SECONDS = 5;
const KNOWN_MS = 3600e3;

// Wrong secrets counted per address (an IPv6 one by its /64, and by its
// /56 and /48 with larger allowances), and in all: past the global budget
// a guesser spread over many addresses is still checked at no more than
// GLOBAL_RATE a second, as the addresses that sent a wrong secret or none
// yet are told to wait; those known to hold the secret are not.
class Guessing {
  // OPTIONS: { burst, rate (of an address), global_rate (a second, of all),
  // log, now (for tests) }.
  constructor(options) {
    this.now = options.now || Date.now;
    this.levels = WIDER.map((times) => new Failures({ ...options, burst: options.burst * times, rate: options.rate * times }));
    this.global_rate = options.global_rate;
    this.global = { level: options.global_rate * GLOBAL_BURST_SECONDS, at: this.now() };
    this.reserve = reserve_of(options.global_rate * GLOBAL_BURST_SECONDS);
    this.known = new Map(); // /64 or IPv4 address -> when it last sent a right secret
  }

  get counts() {
    return { evicted: this.levels.reduce((sum, level) => sum + level.counts.evicted, 0) };
  }

  // The global bucket, refilled to now.
  budget() {
    const now = this.now();
    const most = this.global_rate * GLOBAL_BURST_SECONDS;
    this.global.level = Math.min(most, this.global.level + ((now - this.global.at) / 1000) * this.global_rate);
    this.global.at = now;
    return this.global.level;
  }

  // Seconds ADDRESS must wait before it may try again, or 0.
  wait_seconds(address) {
    const keys = prefix_keys(address);
    let wait = Math.max(...keys.map((key, at) => this.levels[at].wait_seconds(key)));
    const known = this.known.get(keys[0]);
    if (wait > 0 || (known !== undefined && this.now() - known < KNOWN_MS))
      return wait;
    const widest = this.levels[keys.length - 1];
    const floor = widest.by_address.has(keys[keys.length - 1]) ? 1 + this.reserve : 1;
    if (this.budget() < floor)
      wait = Math.ceil((floor - this.global.level) / this.global_rate);
    return wait;
  }

  failed(address) {
    prefix_keys(address).forEach((key, at) => this.levels[at].failed(key));
    this.budget();
    this.global.level -= 1;
  }

  refused(address) {
    prefix_keys(address).forEach((key, at) => this.levels[at].refused(key));
  }

  // ADDRESS sent the right secret.
  succeeded(address) {
    const [key] = prefix_keys(address);
    this.known.delete(key);
    this.known.set(key, this.now());
    if (this.known.size > MAX_ADDRESSES)
      this.known.delete(this.known.keys().next().value);
  }

  flush() {
    for (const level of this.levels)
      level.flush();
  }
}

module.exports = { Failures, Guessing, MAX_ADDRESSES, WIDER, GLOBAL_BURST_SECONDS };

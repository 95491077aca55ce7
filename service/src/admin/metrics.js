'use strict';
// What the service counts and holds, for Prometheus (its text format, by
// prom-client, on the admin listener: see admin.js). Counters move where
// an outcome is decided: a reply sent (answered()), a comparison ended
// (the pool's events), a caller let in after its wait in the queue, a
// connection refused or told to wait; the
// gauges are read from the server, the pool and /proc at each scrape.
// Nothing here holds a query, a token or a secret: the labels are the
// endpoint, the status and the reply's code.
const client = require('prom-client');

const { tree_figures } = require('./process_tree');

const PREFIX = 'face_service_';

const PROXY_RESULTS = ['client', 'own', 'missing', 'malformed', 'too_long', 'too_slow', 'truncated', 'untrusted'];

// A comparison of two 2 MP photos takes 0.2-0.5 s, of 12 MP ones up to a
// few seconds; the limit is FACE_SERVICE_COMPARE_SECONDS (30 by default).
const COMPARE_BUCKETS = [0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60];
const WAIT_BUCKETS = [0.005, 0.025, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60];

// The endpoint a path names, for the labels: never the path itself, which
// a client chooses.
function endpoint_of(path, endpoints) {
  if (path === endpoints.token)
    return 'token';
  if (path === endpoints.match)
    return 'match';
  return 'other';
}

class Metrics {
  // OPTIONS: { tree_root (the process whose tree's memory is reported:
  // the one started first), endpoints: { token, match } (their paths) }.
  constructor(options = {}) {
    this.tree_root = options.tree_root || process.pid;
    this.endpoints = options.endpoints || {};
    this.registry = new client.Registry();
    this.state = { ready: () => false, draining: () => false };
    const registers = [this.registry];
    const counter = (name, help, labelNames = []) =>
      new client.Counter({ name: PREFIX + name, help, labelNames, registers });
    const gauge = (name, help, collect, labelNames = []) =>
      new client.Gauge({ name: PREFIX + name, help, labelNames, registers, collect });
    const histogram = (name, help, buckets) =>
      new client.Histogram({ name: PREFIX + name, help, buckets, registers });
    const self = this;

    this.requests = counter('requests_total',
      'Requests answered, by endpoint, HTTP status and the reply\'s code (error_code, or the token endpoint\'s error; 0 for success).',
      ['endpoint', 'status', 'code']);
    this.comparisons = counter('comparisons_total',
      'Comparisons run on a comparison thread, by the reply\'s error_code (0: a score).', ['code']);
    this.compare_seconds = histogram('comparison_seconds',
      'Time a comparison took on its thread, decoding included, waiting not.', COMPARE_BUCKETS);
    this.waited = histogram('queue_wait_seconds',
      'Time a comparison waited in the queue for its turn, its body unread.', WAIT_BUCKETS);
    this.retry_after = counter('refusals_retry_after_total',
      'Refusals that told the client when to try again (Retry-After), by endpoint and HTTP status.',
      ['endpoint', 'status']);
    this.issued = counter('tokens_issued_total', 'Access tokens issued.');
    this.tokens_refused = counter('tokens_refused_total',
      'Token requests refused (endpoint token, by the OAuth error) and access tokens refused ' +
      '(endpoint match: no_token or bad_token).', ['endpoint', 'reason']);
    this.throttled = counter('guesses_throttled_total',
      'Token requests told to wait (429) because their address sent too many wrong secrets.');
    this.connections_refused = counter('connections_refused_total',
      'Connections closed at once, by the cap they met: total (FACE_SERVICE_MAX_CONNECTIONS, the places ' +
      'outside the newcomers\' share for an address or prefix holding some); per_address stays 0 (those past ' +
      'FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS are told to wait).', ['cap']);
    this.told_to_wait = counter('connections_told_to_wait_total',
      'Connections taken past the per-address cap, to be answered 503 with Retry-After.');
    this.parser_refusals = counter('parser_refusals_total',
      'Requests refused by the HTTP parser before any endpoint saw them, by HTTP status (400 malformed, ' +
      '431 headers too large, 408 headers or request too slow).', ['status']);
    this.proxy_headers = counter('proxy_headers_total',
      'Connections by their PROXY header (FACE_SERVICE_PROXY_PROTOCOL): client (its address taken), own (LOCAL or ' +
      'UNKNOWN: the connection\'s own address), and those closed: missing, malformed, too_long, too_slow, ' +
      'truncated (ended within it), untrusted (sent by a peer not a trusted proxy).', ['result']);
    this.recycled = counter('workers_recycled_total',
      'Comparison threads ended by the pool, by why: idle, memory (past the bound after a comparison), ' +
      'time_limit (a comparison ran too long).', ['reason']);
    this.started = counter('workers_started_total', 'Comparison threads started.');
    // Series that exist from the start, at 0, so that a rate over them
    // has a beginning.
    for (const cap of ['per_address', 'total'])
      this.connections_refused.inc({ cap }, 0);
    for (const reason of ['idle', 'memory', 'time_limit'])
      this.recycled.inc({ reason }, 0);
    for (const status of ['400', '408', '431'])
      this.parser_refusals.inc({ status }, 0);
    for (const result of PROXY_RESULTS)
      this.proxy_headers.inc({ result }, 0);

    // Pool and server figures, read at each scrape.
    this.pool = null;
    this.service = null;
    gauge('workers', 'Comparison threads: busy (comparing), warm (loaded and serving, busy or not), starting.',
      function collect() {
        const pool = self.pool;
        if (!pool)
          return;
        const { running } = pool.stats();
        this.set({ state: 'busy' }, running);
        this.set({ state: 'warm' }, pool.warm());
        this.set({ state: 'starting' }, pool.starting);
      }, ['state']);
    gauge('workers_min', 'The least comparison threads kept warm (FACE_SERVICE_MIN_WORKERS).', function collect() {
      if (self.pool)
        this.set(self.pool.least);
    });
    gauge('workers_max', 'The most comparison threads (FACE_SERVICE_WORKERS).', function collect() {
      if (self.pool)
        this.set(self.pool.most);
    });
    gauge('queue_waiting', 'Comparisons waiting in the queue for their turn, their bodies unread.', function collect() {
      if (self.service)
        this.set(self.service.admission.waiting.length);
    });
    gauge('connections_open', 'Client connections open.', function collect() {
      if (self.service)
        this.set(self.service.connections.open.size);
    });
    gauge('body_bytes_held', 'Bytes of request bodies held while being read.', function collect() {
      if (self.service)
        this.set(self.service.stats.buffered);
    });
    gauge('body_bytes_held_peak', 'The most bytes of request bodies held at once since the start.', function collect() {
      if (self.service)
        this.set(self.service.stats.peak_buffered);
    });
    gauge('resident_bytes',
      'Resident memory (VmRSS) of the service\'s processes together: the one started and those it started.',
      function collect() { this.set(tree_figures(self.tree_root).rss); });
    gauge('ready', '1 while /readyz answers 200: the least threads warm and not draining.', function collect() {
      this.set(self.state.ready() ? 1 : 0);
    });
    gauge('draining', '1 from SIGTERM on: no new comparisons.', function collect() {
      this.set(self.state.draining() ? 1 : 0);
    });
  }

  // The pool's events and counts.
  watch_pool(pool) {
    this.pool = pool;
    pool.on('compared', (seconds) => this.compare_seconds.observe(seconds));
    pool.on('spawned', () => this.started.inc());
    pool.on('retired', (reason) => this.recycled.inc({ reason }));
  }

  // The server's own figures (SERVICE: its state, see server.js).
  watch_server(service, server) {
    this.service = service;
    server.on('drop', () => this.connections_refused.inc({ cap: 'total' }));
  }

  connection_refused(cap) {
    this.connections_refused.inc({ cap });
  }

  parser_refused(status) {
    this.parser_refusals.inc({ status: String(status) });
  }

  proxy_header(result) {
    this.proxy_headers.inc({ result });
  }

  connection_told_to_wait() {
    this.told_to_wait.inc();
  }

  queue_waited(seconds) {
    this.waited.observe(seconds);
  }

  // A reply sent on PATH: RES carries its status, its code (reply_code,
  // see server.js) and whether it ran a comparison.
  answered(path, res) {
    const endpoint = endpoint_of(path, this.endpoints);
    const status = res.statusCode;
    const code = res.reply_code === undefined ? 'none' : String(res.reply_code);
    this.requests.inc({ endpoint, status, code });
    if (res.compared)
      this.comparisons.inc({ code });
    if (res.getHeader('retry-after') !== undefined)
      this.retry_after.inc({ endpoint, status });
    if (endpoint === 'token') {
      if (status === 200)
        this.issued.inc();
      else
        this.tokens_refused.inc({ endpoint, reason: code });
      if (code === 'slow_down')
        this.throttled.inc();
    } else if (endpoint === 'match' && (code === '1' || code === '2')) {
      this.tokens_refused.inc({ endpoint, reason: code === '1' ? 'no_token' : 'bad_token' });
    }
  }

  // The text of a scrape, and its content type.
  async text() {
    return this.registry.metrics();
  }

  get content_type() {
    return this.registry.contentType;
  }
}

module.exports = { Metrics };

#!/usr/bin/env node
'use strict';
// face-service: runs the local face-match service. Settings come from the
// environment (see doc/service.md); the client secret is never logged.
// SIGTERM or SIGINT: no new comparisons, those running finish, then it ends
// (after FACE_SERVICE_DRAIN_SECONDS at most, every connection closed).
const fs = require('node:fs');

const { follow_starter, relaunch, starter_pid } = require('../src/pool/allocator');
const { default_budget, default_shape, least_budget, lowered, over_budget, worst_case, MIN_CONNECTIONS } = require('../src/pool/budget');
const { memory_found } = require('../src/pool/memory');
const { MIN_KEY_BYTES } = require('../src/admission/tokens');
const { DEFAULTS, LIMITS } = require('../src/admission/limits');
const { parse_trusted } = require('../src/admission/proxies');

// Long enough that guessing it, even at full speed, is hopeless.
const MIN_SECRET = 16;

class SettingError extends Error {}

function setting(name, fallback) {
  const value = process.env[name];
  if (value !== undefined && value !== '')
    return value;
  if (fallback === undefined)
    throw new SettingError(`${name} is not set`);
  return fallback;
}

// Bounds of settings past which the service would start and then fail
// its own work: the longest timer Node keeps (a longer one fires at once:
// every comparison would run past its limit, every idle thread end at
// once, the drain end as it begins).
const LONGEST_TIMER_SECONDS = Math.floor((2 ** 31 - 1) / 1000);
// Tokens carry their expiry; a lifetime past a year is a token that never
// expires, and past about 300 000 years one the service refuses itself.
const LONGEST_TOKEN_SECONDS = 365 * 86400;
// A body is parsed as one string, and V8's longest is 512 MiB: bodies
// near that would be refused as internal errors.
const LARGEST_BODY = 256 << 20;

// A whole number from MIN to MAX (none: no bound).
function number_setting(name, fallback, min, max = Infinity, why = '') {
  const text = setting(name, String(fallback));
  const value = Number(text);
  if (!Number.isInteger(value) || value < min)
    throw new SettingError(`${name}: not a whole number of at least ${min}: ${text}`);
  if (value > max)
    throw new SettingError(`${name}: ${text} is more than ${max}${why}`);
  return value;
}

function seconds_setting(name, fallback, min) {
  return number_setting(name, fallback, min, LONGEST_TIMER_SECONDS,
    ' seconds (24 days), the longest wait Node can time');
}

function port_setting(name, fallback) {
  return number_setting(name, fallback, 0, 65535, ', the highest TCP port');
}

// Bytes, with an optional K, M or G (powers of 1024), as systemd writes them.
function bytes_setting(name, fallback) {
  const text = setting(name, String(fallback));
  const match = text.match(/^(\d+)([KMG]?)$/);
  const bytes = match ? Number(match[1]) * 1024 ** ' KMG'.indexOf(match[2] || ' ') : NaN;
  if (!(bytes >= 1))
    throw new SettingError(`${name}: not a number of bytes (a whole number, optionally followed by K, M or G): ${text}`);
  return bytes;
}

// A whole number setting that is undefined when not set, for the settings
// whose default follows from the others.
function optional_number(name, min) {
  const value = process.env[name];
  return value === undefined || value === '' ? undefined : number_setting(name, 0, min);
}

// Addresses and prefixes, comma-separated; empty: none.
function proxies_setting(name) {
  const text = process.env[name] || '';
  try {
    parse_trusted(text);
  } catch (error) {
    throw new SettingError(`${name}: ${error.message}`);
  }
  return text;
}

// On or off (empty: the default); on needs proxies to trust.
function proxy_protocol_setting(name, trusted) {
  const text = setting(name, 'off');
  if (text !== 'on' && text !== 'off')
    throw new SettingError(`${name}: on or off, not ${text}`);
  if (text === 'on' && !trusted.trim())
    throw new SettingError(`${name} is on, but FACE_SERVICE_TRUSTED_PROXIES names no proxy to read PROXY headers from`);
  return text === 'on';
}

function read_setting_file(name) {
  const file = setting(name);
  try {
    return fs.readFileSync(file);
  } catch (error) {
    throw new SettingError(`${name}: ${file}: ${error.message}`);
  }
}

// The token key: every instance given the same file accepts the others'
// tokens. Without the setting, a random key known to this process only.
function token_key_setting() {
  if (!process.env.FACE_SERVICE_TOKEN_KEY_FILE)
    return undefined;
  const key = read_setting_file('FACE_SERVICE_TOKEN_KEY_FILE');
  if (key.length < MIN_KEY_BYTES)
    throw new SettingError(`FACE_SERVICE_TOKEN_KEY_FILE: ${process.env.FACE_SERVICE_TOKEN_KEY_FILE}: ` +
      `${key.length} bytes; a token key needs at least ${MIN_KEY_BYTES} random bytes ` +
      `(make one with: openssl rand -out FILE ${MIN_KEY_BYTES})`);
  return key;
}

// The client secret, given itself or (FILE) as a file that holds it, one
// line break at its end ignored: systemd hands a file over as a
// credential that only the service's user reads, where the environment
// of a process can be read by others.
function secret_setting(name) {
  const file = `${name}_FILE`;
  let secret;
  if (process.env[file]) {
    if (process.env[name])
      throw new SettingError(`${name} and ${file} are both set; set one`);
    secret = read_setting_file(file).toString('utf8').replace(/\r?\n$/, '');
    name = `${file}: ${process.env[file]}`;
  } else {
    secret = setting(name);
  }
  if (secret.length < MIN_SECRET)
    throw new SettingError(`${name}: shorter than ${MIN_SECRET} characters, which could be guessed; ` +
      'use a random one, for example: openssl rand -base64 24');
  return secret;
}

// The pool's shape and memory: the budget defaults to the cgroup's limit
// less a margin (budget.js) or, on the host, to half its memory; the
// settings not given follow from it, lowered to fit where the defaults do
// not (said in NOTE), and settings whose worst case still exceeds it are
// refused, naming the least one comparison needs.
function pool_settings(max_body, max_connections) {
  const found = memory_found();
  const planned = default_budget(found);
  const given_memory = process.env.FACE_SERVICE_MEMORY;
  const budget = given_memory ? bytes_setting('FACE_SERVICE_MEMORY') : planned.bytes;
  const min_workers = number_setting('FACE_SERVICE_MIN_WORKERS', 1, 1);
  const given = {
    workers: optional_number('FACE_SERVICE_WORKERS', 1),
    max_waiting: optional_number('FACE_SERVICE_MAX_WAITING', 0),
    threads: optional_number('FACE_SERVICE_THREADS', 1),
    max_body, max_connections,
  };
  const shape = default_shape(given, budget, undefined, DEFAULTS.max_connections);
  if (given.workers === undefined)
    shape.workers = Math.max(shape.workers, min_workers);
  else if (min_workers > shape.workers)
    throw new SettingError(`FACE_SERVICE_MIN_WORKERS (${min_workers}) is more than FACE_SERVICE_WORKERS (${shape.workers})`);
  const gb = (bytes) => `${(bytes / 1024 ** 3).toFixed(2)} GB`;
  const refused = over_budget({ ...given, ...shape }, budget);
  if (refused) {
    // The least: one comparison thread, no waiting slot and the fewest
    // connections, where they were not set.
    const least = least_budget(given);
    const what = `the least these settings need, ${gb(least.bytes)} (one comparison thread, no waiting slot and ` +
      `${MIN_CONNECTIONS} connections where not set)`;
    if (given_memory || budget >= least.bytes)
      throw new SettingError(`${refused}; ${what}`);
    throw new SettingError(`${gb(found.bytes)} found (${found.from}) less a margin of ${gb(planned.margin)} ` +
      `leaves ${gb(budget)}, less than ${what}: ${least.terms.join(' + ')}; ` +
      `so a limit of ${Math.ceil((least.bytes + planned.margin) / 2 ** 20)} MiB at the least`);
  }
  const fewer = lowered(given, shape, undefined, DEFAULTS.max_connections);
  return {
    ...shape, min_workers, memory: budget, memory_found: found,
    memory_from: given_memory ? 'FACE_SERVICE_MEMORY' : planned.text,
    note: fewer.length ? `fewer than the defaults, to fit a budget of ${gb(budget)}: ${fewer.join(', ')}` : null,
    worst_case: worst_case({ ...given, ...shape }).bytes,
    idle_seconds: seconds_setting('FACE_SERVICE_IDLE_SECONDS', 60, 1),
    compare_seconds: seconds_setting('FACE_SERVICE_COMPARE_SECONDS', 30, 1),
  };
}

function settings() {
  const max_body = number_setting('FACE_SERVICE_MAX_BODY', 20 << 20, 1, LARGEST_BODY,
    ' bytes (256 MiB): a body is parsed as one string');
  // Undefined when not set: the memory plan may lower the default.
  const max_connections = optional_number('FACE_SERVICE_MAX_CONNECTIONS', 1);
  return {
    address: setting('FACE_SERVICE_ADDRESS', '127.0.0.1'),
    port: port_setting('FACE_SERVICE_PORT', 8443),
    admin_address: setting('FACE_SERVICE_ADMIN_ADDRESS', '127.0.0.1'),
    admin_port: process.env.FACE_SERVICE_ADMIN_PORT ? port_setting('FACE_SERVICE_ADMIN_PORT') : undefined,
    cert: read_setting_file('FACE_SERVICE_CERT'),
    key: read_setting_file('FACE_SERVICE_KEY'),
    client_id: setting('FACE_SERVICE_CLIENT_ID'),
    client_secret: secret_setting('FACE_SERVICE_CLIENT_SECRET'),
    token_lifetime: number_setting('FACE_SERVICE_TOKEN_LIFETIME', 86400, 1, LONGEST_TOKEN_SECONDS,
      ' seconds (a year): a token must expire'),
    token_key: token_key_setting(),
    trusted_proxies: proxies_setting('FACE_SERVICE_TRUSTED_PROXIES'),
    proxy_protocol: proxy_protocol_setting('FACE_SERVICE_PROXY_PROTOCOL', process.env.FACE_SERVICE_TRUSTED_PROXIES || ''),
    max_body,
    max_connections_per_address: number_setting('FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS',
      DEFAULTS.max_connections_per_address, 1),
    max_queue: number_setting('FACE_SERVICE_QUEUE_LENGTH', DEFAULTS.max_queue, 0),
    queue_seconds: seconds_setting('FACE_SERVICE_QUEUE_SECONDS', DEFAULTS.queue_seconds, 1),
    body_seconds: seconds_setting('FACE_SERVICE_BODY_SECONDS', DEFAULTS.body_seconds, 1),
    body_first_byte_seconds: seconds_setting('FACE_SERVICE_BODY_FIRST_BYTE_SECONDS', DEFAULTS.body_first_byte_seconds, 1),
    body_min_rate: number_setting('FACE_SERVICE_BODY_MIN_RATE', DEFAULTS.body_min_rate, 0),
    bodies_per_address: number_setting('FACE_SERVICE_BODIES_PER_ADDRESS', DEFAULTS.bodies_per_address, 1),
    bodies_per_token: number_setting('FACE_SERVICE_BODIES_PER_TOKEN', DEFAULTS.bodies_per_token, 1),
    failure_burst: number_setting('FACE_SERVICE_FAILURE_BURST', DEFAULTS.failure_burst, 1),
    failures_per_second: number_setting('FACE_SERVICE_FAILURES_PER_SECOND', DEFAULTS.failures_per_second, 1),
    failures_global_per_second: number_setting('FACE_SERVICE_FAILURES_GLOBAL_PER_SECOND', DEFAULTS.failures_global_per_second, 1),
    limits: { drain_ms: 1000 * seconds_setting('FACE_SERVICE_DRAIN_SECONDS', LIMITS.drain_ms / 1000, 0) },
    ...pool_settings(max_body, max_connections),
    log: (line) => console.error(`${new Date().toISOString()} ${line}`),
  };
}

async function main() {
  let config;
  try {
    config = settings();
  } catch (error) {
    if (!(error instanceof SettingError))
      throw error;
    console.error(`face-service: ${error.message}`);
    process.exitCode = 2;
    return;
  }
  if (config.note)
    console.error(`face-service: ${config.note}`);
  // Decoding runs on libuv's threads, shared by all the comparison
  // threads: one each, set before the first use of the pool.
  if (!process.env.UV_THREADPOOL_SIZE)
    process.env.UV_THREADPOOL_SIZE = String(Math.max(4, config.workers + 2));
  const { Pool } = require('../src/pool/pool');
  const { create_server, TOKEN_PATH, MATCH_PATH } = require('../src/http/server');
  const { Metrics } = require('../src/admin/metrics');
  const { create_admin } = require('../src/admin/admin');
  const { give_back } = require('../src/admin/give_back');
  const metrics = new Metrics({ tree_root: starter_pid(), endpoints: { token: TOKEN_PATH, match: MATCH_PATH } });
  const pool = new Pool(config);
  metrics.watch_pool(pool);
  const state = { started: false, draining: false };
  // Ready: the least threads loaded (a thread lost is replaced; until
  // then fewer are), and no SIGTERM yet.
  const ready = () => {
    if (state.draining)
      return 'draining';
    if (!state.started || pool.warm() < pool.least)
      return `${pool.warm()} of ${pool.least} comparison threads warm`;
    return true;
  };
  metrics.state = { ready: () => ready() === true, draining: () => state.draining };
  // The admin listener opens first: it answers /healthz while the nets load.
  let admin = null;
  if (config.admin_port !== undefined) {
    admin = create_admin({ metrics, ready, log: config.log });
    const listening = await new Promise((resolve) => {
      admin.once('error', (error) => resolve(error));
      admin.listen(config.admin_port, config.admin_address, () => resolve(null));
    });
    if (listening) {
      console.error(`face-service: admin ${config.admin_address}:${config.admin_port}: ${listening.message}`);
      process.exitCode = 1;
      return;
    }
    console.error(`face-service: admin on http://${config.admin_address}:${admin.address().port} (/healthz, /readyz, /metrics)`);
  }
  // The nets load before the port opens: a service that answers is ready.
  try {
    await pool.start(); // a start that fails has stopped every thread
  } finally {
    state.started = true;
  }
  const server = create_server({ ...config, pool, metrics });
  give_back(server, server.open_connections, { log: config.log });
  // Once: the signal may come twice (to the process group and forwarded
  // by the process that started this one, see allocator.js).
  let stopping = false;
  const stop = () => {
    if (stopping)
      return;
    stopping = true;
    state.draining = true;
    config.log('stopping: no new comparisons; waiting for those running');
    server.shutdown().then(async ({ abandoned }) => {
      if (admin)
        await admin.stop();
      if (abandoned > 0)
        config.log(`${abandoned} comparisons still under way at the end of the drain; abandoned`);
      config.log('stopped');
      // Comparison threads still busy would keep the process alive.
      if (abandoned > 0)
        process.exit(0);
    });
  };
  server.on('error', (error) => {
    console.error(`face-service: ${config.address}:${config.port}: ${error.message}`);
    process.exitCode = 1;
    pool.close();
    if (admin)
      admin.stop();
  });
  server.listen(config.port, config.address, () => {
    // Before the line that says it listens: whoever waits for that line
    // may stop it at once.
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
    const { port } = server.address();
    const gb = (bytes) => (bytes / 1024 ** 3).toFixed(2);
    const threads = config.min_workers === config.workers ? `${config.workers}` : `${config.min_workers} to ${config.workers}`;
    console.error(`face-service: listening on https://${config.address}:${port} ` +
      `(${threads} comparison threads ${pool.plan.wide === pool.plan.narrow ? `of ${pool.plan.wide} wasm threads each`
        : `by the load: one of ${pool.plan.wide} wasm threads, the others of ${pool.plan.narrow}`}); ` +
      `${config.max_waiting} may wait, ${config.max_queue} in the queue; worst case ${gb(config.worst_case)} GB of a budget of ${gb(config.memory)} GB ` +
      `(${config.memory_from})`);
  });
}

if (!relaunch(__filename)) {
  follow_starter();
  main().catch((error) => {
    console.error(`face-service: ${error.message}`);
    process.exitCode = 1;
  });
}

#!/usr/bin/env node
'use strict';
// face-service: runs the local face-match service. Settings come from the
// environment (see doc/service.md); the client secret is never logged.
// SIGTERM or SIGINT: no new comparisons, those running finish, then it ends
// (after FACE_SERVICE_DRAIN_SECONDS at most, every connection closed).
const fs = require('node:fs');

const { default_shape } = require('../src/pool');
const { MIN_KEY_BYTES } = require('../src/tokens');
const { DEFAULTS, LIMITS } = require('../src/limits');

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

function number_setting(name, fallback, min) {
  const text = setting(name, String(fallback));
  const value = Number(text);
  if (!Number.isInteger(value) || value < min)
    throw new SettingError(`${name}: not a whole number of at least ${min}: ${text}`);
  return value;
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

function secret_setting(name) {
  const secret = setting(name);
  if (secret.length < MIN_SECRET)
    throw new SettingError(`${name}: shorter than ${MIN_SECRET} characters, which could be guessed; ` +
      'use a random one, for example: openssl rand -base64 24');
  return secret;
}

function settings() {
  const shape = default_shape();
  const workers = number_setting('FACE_SERVICE_WORKERS', shape.workers, 1);
  return {
    address: setting('FACE_SERVICE_ADDRESS', '127.0.0.1'),
    port: number_setting('FACE_SERVICE_PORT', 8443, 0),
    cert: read_setting_file('FACE_SERVICE_CERT'),
    key: read_setting_file('FACE_SERVICE_KEY'),
    client_id: setting('FACE_SERVICE_CLIENT_ID'),
    client_secret: secret_setting('FACE_SERVICE_CLIENT_SECRET'),
    token_lifetime: number_setting('FACE_SERVICE_TOKEN_LIFETIME', 86400, 1),
    token_key: token_key_setting(),
    max_body: number_setting('FACE_SERVICE_MAX_BODY', 20 << 20, 1),
    max_waiting: number_setting('FACE_SERVICE_MAX_WAITING', 8, 0),
    max_connections: number_setting('FACE_SERVICE_MAX_CONNECTIONS', DEFAULTS.max_connections, 1),
    max_connections_per_address: number_setting('FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS',
      DEFAULTS.max_connections_per_address, 1),
    limits: { drain_ms: 1000 * number_setting('FACE_SERVICE_DRAIN_SECONDS', LIMITS.drain_ms / 1000, 0) },
    workers,
    threads: number_setting('FACE_SERVICE_THREADS', shape.threads, 1),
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
  // Decoding runs on libuv's threads, shared by all the comparison
  // threads: one each, set before the first use of the pool.
  if (!process.env.UV_THREADPOOL_SIZE)
    process.env.UV_THREADPOOL_SIZE = String(Math.max(4, config.workers + 2));
  const { Pool } = require('../src/pool');
  const { create_server } = require('../src/server');
  // The nets load before the port opens: a service that answers is ready.
  const pool = new Pool(config);
  await pool.start(); // a start that fails has stopped every thread
  const server = create_server({ ...config, pool });
  const stop = () => {
    config.log('stopping: no new comparisons; waiting for those running');
    server.shutdown().then(({ abandoned }) => {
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
  });
  server.listen(config.port, config.address, () => {
    const { port } = server.address();
    console.error(`face-service: listening on https://${config.address}:${port} ` +
      `(${config.workers} comparison threads of ${config.threads} wasm threads each)`);
    process.once('SIGTERM', stop);
    process.once('SIGINT', stop);
  });
}

main().catch((error) => {
  console.error(`face-service: ${error.message}`);
  process.exitCode = 1;
});

#!/usr/bin/env node
'use strict';
// face-service: runs the local face-match service. Settings come from the
// environment (see the README); the client secret is never logged.
const fs = require('node:fs');

const { create_server } = require('../src/server');
const faces = require('../src/faces');

function setting(name, fallback) {
  const value = process.env[name];
  if (value !== undefined && value !== '')
    return value;
  if (fallback === undefined) {
    console.error(`face-service: ${name} is not set`);
    process.exit(2);
  }
  return fallback;
}

function number_setting(name, fallback, min) {
  const text = setting(name, String(fallback));
  const value = Number(text);
  if (!Number.isInteger(value) || value < min) {
    console.error(`face-service: ${name}: not a whole number of at least ${min}: ${text}`);
    process.exit(2);
  }
  return value;
}

function read_setting_file(name) {
  const file = setting(name);
  try {
    return fs.readFileSync(file);
  } catch (error) {
    console.error(`face-service: ${name}: ${file}: ${error.message}`);
    process.exit(2);
  }
}

async function main() {
  const config = {
    address: setting('FACE_SERVICE_ADDRESS', '127.0.0.1'),
    port: number_setting('FACE_SERVICE_PORT', 8443, 0),
    cert: read_setting_file('FACE_SERVICE_CERT'),
    key: read_setting_file('FACE_SERVICE_KEY'),
    client_id: setting('FACE_SERVICE_CLIENT_ID'),
    client_secret: setting('FACE_SERVICE_CLIENT_SECRET'),
    token_lifetime: number_setting('FACE_SERVICE_TOKEN_LIFETIME', 86400, 1),
    max_body: number_setting('FACE_SERVICE_MAX_BODY', 20 << 20, 1),
    max_waiting: number_setting('FACE_SERVICE_MAX_WAITING', 8, 0),
    log: (line) => console.error(`${new Date().toISOString()} ${line}`),
  };
  // The nets load before the port opens: a service that answers is ready.
  await faces.load();
  const server = create_server(config);
  server.on('error', (error) => {
    console.error(`face-service: ${config.address}:${config.port}: ${error.message}`);
    process.exit(1);
  });
  server.listen(config.port, config.address, () => {
    const { port } = server.address();
    console.error(`face-service: listening on https://${config.address}:${port}`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((error) => {
  console.error(`face-service: ${error.message}`);
  process.exit(1);
});

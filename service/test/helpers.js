'use strict';
// A service on a free loopback port with a throwaway certificate, and a
// client that trusts only that certificate.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');

const { create_server, TOKEN_PATH, MATCH_PATH } = require('../src/http/server');
const { Pool } = require('../src/pool/pool');

const CLIENT_ID = 'test-client';
const CLIENT_SECRET = 'test-secret-0123456789';

// A throwaway certificate for localhost, written into DIR: its file names.
function write_cert(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'ignore' });
  return { cert, key };
}

// The same certificate and key, as their contents.
function make_cert() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-test-'));
  const files = write_cert(dir);
  const pair = { cert: fs.readFileSync(files.cert), key: fs.readFileSync(files.key) };
  fs.rmSync(dir, { recursive: true, force: true });
  return pair;
}

// Starts a service with a pool of one comparison thread unless OVERRIDES
// say otherwise (listen: the address it listens on, by default
// 127.0.0.1); resolves to { port, ca, logged, pool, server, close }.
async function start(overrides = {}) {
  const { cert, key } = make_cert();
  const logged = [];
  const config = {
    cert, key, client_id: CLIENT_ID, client_secret: CLIENT_SECRET, token_lifetime: 3600,
    max_body: 20 << 20, max_waiting: 8, workers: 1, threads: 2, log: (line) => logged.push(line), ...overrides,
  };
  const pool = new Pool(config);
  await pool.start();
  const server = create_server({ ...config, pool });
  await new Promise((resolve) => server.listen(0, overrides.listen || '127.0.0.1', resolve));
  return {
    port: server.address().port, ca: cert, logged, pool, server,
    connections_of: (address) => server.connections_of(address),
    close: () => { const done = server.shutdown(); server.closeAllConnections(); return done; },
  };
}

// One request on a connection of its own, from LOCAL (an address of
// 127.0.0.0/8) when given; HEADERS may hold arrays (a header sent more
// than once). Resolves to { status, headers, body (parsed JSON), text }.
function ask(service, { method = 'POST', target = TOKEN_PATH, headers = {}, body, local }) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca, localAddress: local,
      method, path: target, agent: false,
      headers: {
        // Framed for every method: DELETE's body is not chunked by default.
        ...(body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) }),
        ...Object.fromEntries(Object.entries(headers).filter(([, value]) => value !== undefined)),
      },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed;
        try { parsed = JSON.parse(text); } catch { parsed = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, body: parsed, text });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

// One request, on a connection of its own as the program makes them (a
// kept-open one could be closed by the service's idle timer just as it is
// reused); resolves to { status, headers, body (parsed JSON), text }.
function request(service, method, target, body) {
  return ask(service, { method, target, body,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json;charset=UTF-8' } });
}

function token_target(id = CLIENT_ID, secret = CLIENT_SECRET, grant = 'client_credentials') {
  const query = new URLSearchParams();
  if (grant !== null) query.set('grant_type', grant);
  if (id !== null) query.set('client_id', id);
  if (secret !== null) query.set('client_secret', secret);
  return `${TOKEN_PATH}?${query}`;
}

async function token(service) {
  const reply = await request(service, 'GET', token_target());
  return reply.body.access_token;
}

// A request body as the program sends it: Base64 in 76-column lines.
function match_body(...photos) {
  const wrap = (b) => (b.toString('base64').match(/.{1,76}/g) || []).join('\n') + '\n';
  return JSON.stringify(photos.map((p) => ({ image: Buffer.isBuffer(p) ? wrap(p) : p, image_type: 'BASE64' })), null, '\t');
}

const BIN = path.join(__dirname, '..', 'bin', 'face-service.js');

// The service's own program (or another copy of it, PROGRAM) run as a
// process, with a throwaway certificate, the test client and ENV: { child,
// ca, log (so far), ended (exit code and signal), closed (its standard
// error read to the end), saw(PATTERN) (the first match in the log, once
// there) }.
function run_service(env, prefix = [], program = BIN) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-run-'));
  const { cert, key } = make_cert();
  fs.writeFileSync(path.join(dir, 'cert.pem'), cert);
  fs.writeFileSync(path.join(dir, 'key.pem'), key);
  const [command, ...args] = [...prefix, process.execPath, program];
  const child = spawn(command, args, {
    env: {
      PATH: process.env.PATH, FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: path.join(dir, 'cert.pem'),
      FACE_SERVICE_KEY: path.join(dir, 'key.pem'), FACE_SERVICE_CLIENT_ID: CLIENT_ID,
      FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET, ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const service = { child, ca: cert, log: '' };
  service.ended = new Promise((resolve) => child.on('exit', (code, signal) => {
    fs.rmSync(dir, { recursive: true, force: true });
    resolve({ code, signal });
  }));
  service.closed = new Promise((resolve) => child.on('close', resolve));
  service.saw = (pattern) => new Promise((resolve) => {
    const look = () => {
      const found = service.log.match(pattern);
      if (found) {
        child.stderr.off('data', look);
        resolve(found);
      }
    };
    child.stderr.on('data', look);
    look();
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { service.log += text; });
  return service;
}

module.exports = { run_service, make_cert, write_cert, start, ask, request, token, token_target, match_body, MATCH: MATCH_PATH, CLIENT_ID, CLIENT_SECRET };

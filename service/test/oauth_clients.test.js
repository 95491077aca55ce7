'use strict';
// Real OAuth 2.0 clients nobody on this project wrote, against a running
// service over TLS with the real face model: Debian's requests-oauthlib
// and authlib (run by Debian's own python3, with their documented defaults
// for client credentials) and curl. Each gets a token, compares the sample
// pairs with it as a bearer header, and must find the right verdicts.
const assert = require('node:assert/strict');
const { spawnSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');

const { start, MATCH, CLIENT_ID, CLIENT_SECRET } = require('./helpers');
const { TOKEN_PATH } = require('../src/http/server');
const samples = require('../src/model/samples');

const PYTHON = '/usr/bin/python3';
const SCRIPT = path.join(__dirname, 'oauth-clients.py');
// The program's threshold: a score above it is "similar".
const SIMILAR = 90;
const PAIRS = Object.keys(samples.PAIRS);

// Why the Python clients cannot run here, or null.
function python_missing() {
  if (!fs.existsSync(PYTHON))
    return `no ${PYTHON}`;
  const probe = spawnSync(PYTHON, ['-c', 'import authlib, requests_oauthlib'], { encoding: 'utf8' });
  return probe.status === 0 ? null
    : `Debian's python3-authlib and python3-requests-oauthlib are not installed (${probe.stderr.trim().split('\n').pop()})`;
}

function curl_missing() {
  return spawnSync('curl', ['--version']).status === 0 ? null : 'no curl';
}

// Runs COMMAND with ARGS and ENV (no proxy settings reach it: loopback
// only); resolves to { status, stdout, stderr }.
function run(command, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, {
      env: { PATH: process.env.PATH, LANG: 'C.UTF-8', NO_PROXY: '*', no_proxy: '*', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => { stdout += c; });
    child.stderr.on('data', (c) => { stderr += c; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stdout, stderr }));
  });
}

let service;
let dir;
let ca;
let base;
before(async () => {
  service = await start({ workers: 1 });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'oauth-clients-'));
  ca = path.join(dir, 'ca.pem');
  fs.writeFileSync(ca, service.ca);
  for (const [kind, faces] of Object.entries(samples.PAIRS))
    faces.forEach((face, i) => fs.writeFileSync(path.join(dir, `${kind}-${i + 1}.jpg`), samples.cut(face)));
  base = `https://localhost:${service.port}`;
});
after(async () => {
  await service.close();
  fs.rmSync(dir, { recursive: true, force: true });
});

// Each pair's verdict as the program would give it.
const verdicts = (pairs) => Object.fromEntries(Object.entries(pairs).map(([pair, { status, score }]) =>
  [pair, status === 200 && typeof score === 'number' ? score > SIMILAR : `status ${status}`]));

test('requests-oauthlib and authlib get a token by HTTP Basic and compare the sample pairs with it as a bearer header', { skip: python_missing() || undefined }, async () => {
  const result = await run(PYTHON, [SCRIPT, base, ca, CLIENT_ID, dir, ...PAIRS],
    { FACE_CLIENT_SECRET: CLIENT_SECRET });
  assert.equal(result.status, 0, result.stderr);
  const clients = JSON.parse(result.stdout);
  assert.deepEqual(Object.keys(clients), ['requests-oauthlib', 'authlib']);
  for (const [name, client] of Object.entries(clients)) {
    // RFC 6749 §4.4.2 and §2.3.1, as each client does it by default.
    // (requests-oauthlib adds ";charset=UTF-8" to the type.)
    const form_type = (request) => ({ ...request, content_type: request.content_type.split(';')[0] });
    assert.deepEqual(client.token_requests.map(form_type), [{
      method: 'POST', scheme: 'Basic', content_type: 'application/x-www-form-urlencoded', query: false, fields: ['grant_type'],
    }], name);
    assert.equal(client.token_type, 'bearer', name);
    assert.equal(client.expires_in, 3600, name);
    // Each session put the token in the header itself, never in the query.
    assert.deepEqual(client.authenticated, [{ scheme: 'Bearer', in_query: false }], name);
    assert.deepEqual(verdicts(client.pairs), { same: true, different: false }, `${name}: ${JSON.stringify(client.pairs)}`);
    // A wrong secret is an error each client raises, not a token.
    assert.equal(client.wrong_secret && client.wrong_secret.error, 'invalid_client', name);
  }
  assert.equal(clients['requests-oauthlib'].wrong_secret.status, 401);
  // Both asked by POST, and the log holds neither the secret nor a token.
  const log = service.logged.join('\n');
  assert.match(log, /POST \/oauth\/2\.0\/token 200/);
  assert.match(log, /POST \/oauth\/2\.0\/token 401/);
  assert.ok(!log.includes(CLIENT_SECRET), log);
});

test('curl gets a token with -u and -d grant_type=client_credentials, and compares the sample pairs with it as a bearer header', { skip: curl_missing() || undefined }, async () => {
  const curl = (...args) => run('curl', ['--silent', '--show-error', '--cacert', ca, '--noproxy', '*', ...args]);
  const got = await curl('-u', `${CLIENT_ID}:${CLIENT_SECRET}`, '-d', 'grant_type=client_credentials', `${base}${TOKEN_PATH}`);
  assert.equal(got.status, 0, got.stderr);
  const token = JSON.parse(got.stdout);
  assert.equal(token.token_type, 'bearer');
  const pairs = {};
  for (const pair of PAIRS) {
    const body = path.join(dir, `${pair}.json`);
    fs.writeFileSync(body, JSON.stringify([1, 2].map((n) => ({
      image: fs.readFileSync(path.join(dir, `${pair}-${n}.jpg`)).toString('base64'), image_type: 'BASE64',
    }))));
    const compared = await curl('-w', '\\n%{http_code}', '-H', `Authorization: Bearer ${token.access_token}`,
      '-H', 'Content-Type: application/json', '--data-binary', `@${body}`, `${base}${MATCH}`);
    assert.equal(compared.status, 0, compared.stderr);
    const [text, status] = compared.stdout.split('\n');
    pairs[pair] = { status: Number(status), score: JSON.parse(text).result && JSON.parse(text).result.score };
  }
  assert.deepEqual(verdicts(pairs), { same: true, different: false }, JSON.stringify(pairs));
  // A wrong secret: 401 with the challenge, and no token.
  const wrong = await curl('-i', '-u', `${CLIENT_ID}:wrong-${CLIENT_SECRET}`, '-d', 'grant_type=client_credentials', `${base}${TOKEN_PATH}`);
  assert.match(wrong.stdout, /^HTTP\/1\.1 401 /);
  assert.match(wrong.stdout, /\r\nwww-authenticate: Basic realm="face-service"/i);
  assert.ok(!wrong.stdout.includes('access_token'));
});

'use strict';
// Signed tokens: what is accepted and what is refused, the key setting,
// and instances sharing a key accepting each other's tokens.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { Tokens, MIN_KEY_BYTES } = require('../src/admission/tokens');
const { start, request, token, match_body, MATCH, CLIENT_ID, CLIENT_SECRET } = require('./helpers');

const KEY = crypto.randomBytes(32);
const NOW = Date.UTC(2026, 11, 23, 12);

const BASE64URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';

// The token with the character at INDEX replaced by another of the same
// alphabet, so that only its value differs.
function altered(token, index) {
  const alphabet = /[0-9]/.test(token[index]) ? '0123456789' : BASE64URL;
  const other = alphabet[(alphabet.indexOf(token[index]) + 1) % alphabet.length];
  return token.slice(0, index) + other + token.slice(index + 1);
}

// 43 Base64 characters carry 258 bits for the MAC's 256: the last one's
// lowest bit changed decodes to the same bytes.
function same_bytes_other_text(token) {
  const other = token.slice(0, -1) + BASE64URL[BASE64URL.indexOf(token.at(-1)) ^ 1];
  const mac = (t) => Buffer.from(t.slice(t.indexOf('.') + 1), 'base64url');
  assert.deepEqual(mac(other), mac(token));
  assert.notEqual(other, token);
  return other;
}

test('a token is short, URL-safe, and accepted only as it was issued, by the key and client it was issued for', () => {
  const tokens = new Tokens(3600, KEY, CLIENT_ID);
  const { token: good, lifetime } = tokens.issue(NOW);
  assert.equal(lifetime, 3600);
  assert.ok(good.length <= 127, good);
  assert.match(good, /^[A-Za-z0-9._~-]+$/);
  assert.notEqual(tokens.issue(NOW + 1).token, good);
  const mac_start = good.indexOf('.') + 1;
  const rows = [
    // name, token, checked by, at, accepted
    ['as issued', good, tokens, NOW, true],
    ['just before its expiry', good, tokens, NOW + 3600e3 - 1, true],
    ['at its expiry', good, tokens, NOW + 3600e3, false],
    ['long expired', good, tokens, NOW + 86400e3, false],
    ['another instance with the same key and client', good, new Tokens(60, Buffer.from(KEY), CLIENT_ID), NOW, true],
    ['an instance with another key', good, new Tokens(3600, crypto.randomBytes(32), CLIENT_ID), NOW, false],
    ['an instance with a random key of its own', good, new Tokens(3600, undefined, CLIENT_ID), NOW, false],
    ['an instance for another client id', good, new Tokens(3600, KEY, CLIENT_ID + 'x'), NOW, false],
    ['expiry moved later', altered(good, mac_start - 2), tokens, NOW, false],
    ['first MAC character altered', altered(good, mac_start), tokens, NOW, false],
    ['last MAC character altered', altered(good, good.length - 1), tokens, NOW, false],
    ['last MAC character with its spare bits changed', same_bytes_other_text(good), tokens, NOW, false],
    ['MAC cut short', good.slice(0, -1), tokens, NOW, false],
    ['one character more', good + 'A', tokens, NOW, false],
    ['too long', good + 'A'.repeat(200), tokens, NOW, false],
    ['expiry with a leading zero', good.replace(/^/, '0'), tokens, NOW, false],
    ['expiry with a sign', '+' + good, tokens, NOW, false],
    ['no expiry', good.slice(mac_start - 1), tokens, NOW, false],
    ['garbage', 'made-up-token', tokens, NOW, false],
    ['empty', '', tokens, NOW, false],
    ['not a string', undefined, tokens, NOW, false],
    ['a MAC of the right shape, made up', `${NOW + 3600e3}.${'A'.repeat(43)}`, tokens, NOW, false],
  ];
  for (const [name, candidate, checker, at, accepted] of rows)
    assert.equal(checker.valid(candidate, at), accepted, `${name}: ${candidate}`);
});

test('a key shorter than the least is refused', () => {
  assert.throws(() => new Tokens(60, crypto.randomBytes(MIN_KEY_BYTES - 1), CLIENT_ID), /at least 32 bytes/);
});

const BIN = path.join(__dirname, '..', 'bin', 'face-service.js');

// The service's process with ENV added; resolves to its exit status and
// log once it has ended (settings are read before anything starts).
function run_service(env) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [BIN], {
      env: {
        PATH: process.env.PATH, FACE_SERVICE_PORT: '0', FACE_SERVICE_CERT: __filename, FACE_SERVICE_KEY: __filename,
        FACE_SERVICE_CLIENT_ID: CLIENT_ID, FACE_SERVICE_CLIENT_SECRET: CLIENT_SECRET, ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { log += text; });
    child.on('exit', (code) => resolve({ code, log }));
  });
}

test('a token key file that cannot be read or is too short stops it at once with status 2 and says so', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-key-'));
  try {
    const short = path.join(dir, 'short.key');
    fs.writeFileSync(short, crypto.randomBytes(MIN_KEY_BYTES - 1));
    const rows = [
      [path.join(dir, 'missing.key'), /^face-service: FACE_SERVICE_TOKEN_KEY_FILE: .*missing\.key: ENOENT/m],
      [dir, /^face-service: FACE_SERVICE_TOKEN_KEY_FILE: .*: EISDIR/m],
      [short, /^face-service: FACE_SERVICE_TOKEN_KEY_FILE: .*short\.key: 31 bytes; a token key needs at least 32 random bytes/m],
    ];
    for (const [file, message] of rows) {
      const { code, log } = await run_service({ FACE_SERVICE_TOKEN_KEY_FILE: file });
      assert.equal(code, 2, log);
      assert.match(log, message);
      assert.ok(!log.includes(CLIENT_SECRET));
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('instances with one key accept each other\'s tokens; one with another key refuses them', async () => {
  const key = crypto.randomBytes(MIN_KEY_BYTES);
  const services = await Promise.all([start({ token_key: key }), start({ token_key: Buffer.from(key) }),
    start({ token_key: crypto.randomBytes(MIN_KEY_BYTES) })]);
  try {
    const [first, second, foreign] = services;
    const issued = await token(first);
    // A known token gets as far as the body (code 10, not JSON); any
    // other is refused before it (code 2).
    const rows = [[first, 10], [second, 10], [foreign, 2]];
    for (const [service, code] of rows) {
      const reply = await request(service, 'POST', `${MATCH}?access_token=${issued}`, 'not json');
      assert.equal(reply.body.error_code, code, reply.text);
    }
    const back = await token(second);
    const reply = await request(first, 'POST', `${MATCH}?access_token=${back}`, match_body('', ''));
    assert.equal(reply.body.error_code, 14, reply.text);
  } finally {
    await Promise.all(services.map((service) => service.close()));
  }
});

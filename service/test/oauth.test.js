'use strict';
// The token endpoint as RFC 6749 has it (a POSTed form, the client in HTTP
// Basic or in the form), the bearer token as RFC 6750 has it (in the
// Authorization header as well as in the query), the methods each path
// takes, and wrong secrets counted however they came.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const https = require('node:https');
const path = require('node:path');
const { test, before, after } = require('node:test');

const { start, ask, token_target, match_body, MATCH, CLIENT_ID, CLIENT_SECRET } = require('./helpers');
const { png_declaring } = require('./bombs');
const { Tokens } = require('../src/admission/tokens');
const { TOKEN_PATH } = require('../src/http/server');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');
const KEY = crypto.randomBytes(32);
const FORM = 'application/x-www-form-urlencoded';
const BASIC_CHALLENGE = 'Basic realm="face-service", charset="UTF-8"';

// HTTP Basic as RFC 6749 §2.3.1 has it: each part form-urlencoded first.
const form_encoded = (text) => new URLSearchParams({ x: text }).toString().slice(2);
const basic = (id, secret) => `Basic ${Buffer.from(`${form_encoded(id)}:${form_encoded(secret)}`).toString('base64')}`;
const basic_raw = (text) => `Basic ${Buffer.from(text).toString('base64')}`;
const form = (fields) => new URLSearchParams(fields).toString();

let service;
before(async () => { service = await start({ script: SCRIPT, token_key: KEY, failure_burst: 1000 }); });
after(() => service.close());

test('a token POST: the client in HTTP Basic or in the form, one way only, and every refusal in RFC 6749 §5.2\'s form', async () => {
  const grant = form({ grant_type: 'client_credentials' });
  const with_form = (fields) => form({ grant_type: 'client_credentials', ...fields });
  const right = basic(CLIENT_ID, CLIENT_SECRET);
  const rows = [
    // name, headers, body, status, error (none: a token), challenged
    ['Basic', { Authorization: right }, grant, 200],
    ['Basic, the scheme in lower case', { Authorization: right.replace('Basic', 'basic') }, grant, 200],
    ['Basic, a charset after the type', { 'Content-Type': `${FORM}; charset=UTF-8`, Authorization: right }, grant, 200],
    ['Basic with the same client_id in the form', { Authorization: right }, with_form({ client_id: CLIENT_ID }), 200],
    ['Basic and a parameter the endpoint does not know', { Authorization: right }, with_form({ scope: 'faces' }), 200],
    ['the form', {}, with_form({ client_id: CLIENT_ID, client_secret: CLIENT_SECRET }), 200],
    ['Basic and client_secret in the form', { Authorization: right }, with_form({ client_secret: CLIENT_SECRET }), 400, 'invalid_request'],
    ['Basic and a wrong client_secret in the form', { Authorization: right }, with_form({ client_secret: 'x' }), 400, 'invalid_request'],
    ['Basic and another client_id in the form', { Authorization: right }, with_form({ client_id: 'someone' }), 400, 'invalid_request'],
    ['Basic, wrong secret', { Authorization: basic(CLIENT_ID, 'not-the-secret') }, grant, 401, 'invalid_client', true],
    ['Basic, wrong client id', { Authorization: basic('someone', CLIENT_SECRET) }, grant, 401, 'invalid_client', true],
    ['Basic, empty secret', { Authorization: basic(CLIENT_ID, '') }, grant, 401, 'invalid_client', true],
    ['Basic, empty id', { Authorization: basic('', CLIENT_SECRET) }, grant, 401, 'invalid_client', true],
    ['the form, wrong secret', {}, with_form({ client_id: CLIENT_ID, client_secret: 'not-the-secret' }), 401, 'invalid_client', true],
    ['no credentials', {}, grant, 401, 'invalid_client', true],
    ['client_id alone', {}, with_form({ client_id: CLIENT_ID }), 401, 'invalid_client', true],
    ['client_id and an empty secret', {}, with_form({ client_id: CLIENT_ID, client_secret: '' }), 401, 'invalid_client', true],
    ['client_secret alone', {}, with_form({ client_secret: CLIENT_SECRET }), 400, 'invalid_request'],
    ['a scheme other than Basic', { Authorization: 'Bearer abc' }, grant, 401, 'invalid_client', true],
    ['Basic without a colon', { Authorization: basic_raw(CLIENT_ID + CLIENT_SECRET) }, grant, 400, 'invalid_request'],
    ['Basic that is not Base64', { Authorization: 'Basic !!!!' }, grant, 400, 'invalid_request'],
    ['Basic cut short', { Authorization: right.slice(0, -1) }, grant, 400, 'invalid_request'],
    ['Basic with nothing after it', { Authorization: 'Basic' }, grant, 400, 'invalid_request'],
    ['Basic of bytes that are not UTF-8', { Authorization: `Basic ${Buffer.from([0x61, 0xff, 0x3a, 0x62]).toString('base64')}` }, grant, 400, 'invalid_request'],
    ['Basic with a stray "%"', { Authorization: basic_raw(`${CLIENT_ID}:50%off`) }, grant, 400, 'invalid_request'],
    ['two Authorization headers', { Authorization: [basic('someone', 'x'), right] }, grant, 400, 'invalid_request'],
    ['two Content-Type headers', { 'Content-Type': [FORM, FORM], Authorization: right }, grant, 400, 'invalid_request'],
    ['no grant type', { Authorization: right }, form({ scope: 'faces' }), 400, 'invalid_request'],
    ['an empty grant type', { Authorization: right }, form({ grant_type: '' }), 400, 'invalid_request'],
    ['another grant type', { Authorization: right }, form({ grant_type: 'password' }), 400, 'unsupported_grant_type'],
    ['the grant type twice', { Authorization: right }, `${grant}&${grant}`, 400, 'invalid_request'],
    ['client_id twice', {}, with_form({ client_id: CLIENT_ID, client_secret: CLIENT_SECRET }) + `&client_id=${CLIENT_ID}`, 400, 'invalid_request'],
    ['an empty body', { Authorization: right }, '', 400, 'invalid_request'],
    ['a raw byte past ASCII', { Authorization: right }, Buffer.from(`${grant}&x=\xe9`, 'latin1'), 400, 'invalid_request'],
    ['a "%" that starts no escape', { Authorization: right }, `${grant}&x=100%`, 400, 'invalid_request'],
    ['a space', { Authorization: right }, `${grant}&x=a b`, 400, 'invalid_request'],
    ['JSON', { 'Content-Type': 'application/json', Authorization: right }, JSON.stringify({ grant_type: 'client_credentials' }), 400, 'invalid_request'],
    ['no Content-Type', { 'Content-Type': undefined, Authorization: right }, grant, 400, 'invalid_request'],
    ['a type that only begins like a form', { 'Content-Type': `${FORM}x`, Authorization: right }, grant, 400, 'invalid_request'],
    ['a multipart form', { 'Content-Type': 'multipart/form-data; boundary=x', Authorization: right }, grant, 400, 'invalid_request'],
    ['over 4096 bytes', { Authorization: right }, `${grant}&x=${'a'.repeat(4096)}`, 413, 'invalid_request'],
    ['exactly 4096 bytes', { Authorization: right }, `${grant}&x=${'a'.repeat(4096 - grant.length - 3)}`, 200],
    ['4097 bytes', { Authorization: right }, `${grant}&x=${'a'.repeat(4097 - grant.length - 3)}`, 413, 'invalid_request'],
  ];
  for (const [name, headers, body, status, error, challenged] of rows) {
    const reply = await ask(service, { headers: { 'Content-Type': FORM, ...headers }, body });
    assert.equal(reply.status, status, `${name}: ${reply.text}`);
    // Every reply of the endpoint, a token or not, is never to be cached.
    assert.deepEqual([reply.headers['cache-control'], reply.headers.pragma], ['no-store', 'no-cache'], name);
    assert.equal(reply.headers['content-type'], 'application/json;charset=UTF-8', name);
    if (error === undefined) {
      assert.deepEqual(Object.keys(reply.body), ['access_token', 'token_type', 'expires_in'], name);
      assert.equal(reply.body.token_type, 'bearer', name);
      assert.equal(reply.body.expires_in, 3600, name);
      assert.ok(new Tokens(3600, KEY, CLIENT_ID).valid(reply.body.access_token), name);
      continue;
    }
    assert.deepEqual(Object.keys(reply.body), ['error', 'error_description'], name);
    assert.equal(reply.body.error, error, name);
    assert.match(reply.body.error_description, /^[ -~]{10,}$/, name);
    assert.equal(reply.headers['www-authenticate'], challenged ? BASIC_CHALLENGE : undefined, name);
    assert.ok(!reply.text.includes('access_token'), name);
  }
});

test('a body streamed past the bound, one sent too slowly, and a query on a POST are refused', async () => {
  const headers = { 'Content-Type': FORM, Authorization: basic(CLIENT_ID, CLIENT_SECRET) };
  // No Content-Length: the bound is met while the body is read, CHUNKS of
  // 1024 bytes after the grant.
  const stream = (chunks, last = '') => new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca, method: 'POST',
      path: TOKEN_PATH, agent: false, headers: { ...headers, 'Transfer-Encoding': 'chunked' },
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.write('grant_type=client_credentials&x=');
    for (let i = 0; i < chunks; i++)
      req.write('a'.repeat(1024));
    req.end(last);
  });
  const streamed = await stream(10);
  assert.deepEqual([streamed.status, streamed.body.error], [413, 'invalid_request']);
  assert.match(streamed.body.error_description, /larger than 4096 bytes/);
  // The grant and "&x=" are 32 bytes: three chunks and 992 more reach the bound.
  for (const [name, last, status] of [['exactly 4096 bytes', 'a'.repeat(992), 200], ['4097 bytes', 'a'.repeat(993), 413]]) {
    const reply = await stream(3, last);
    assert.equal(reply.status, status, `streamed, ${name}: ${JSON.stringify(reply.body)}`);
  }
  const slow_service = await start({ script: SCRIPT, body_seconds: 0.3 });
  try {
    const slow = await new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: slow_service.port, servername: 'localhost', ca: slow_service.ca, method: 'POST',
        path: TOKEN_PATH, agent: false, headers: { ...headers, 'Content-Length': 29 },
      }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => { req.destroy(); resolve({ status: res.statusCode, body: JSON.parse(text) }); });
      });
      req.on('error', reject);
      req.write('grant_type=');
    });
    assert.deepEqual([slow.status, slow.body.error], [408, 'invalid_request']);
  } finally {
    await slow_service.close();
  }
  const queried = await ask(service, { target: `${token_target()}`, headers: { 'Content-Type': FORM }, body: form({ grant_type: 'client_credentials' }) });
  assert.deepEqual([queried.status, queried.body.error], [400, 'invalid_request']);
  assert.match(queried.body.error_description, /not the query/);
  // An empty query is no query.
  const empty = await ask(service, { target: `${TOKEN_PATH}?`, headers, body: form({ grant_type: 'client_credentials' }) });
  assert.equal(empty.status, 200);
});

test('HTTP Basic carries its id and secret form-urlencoded (RFC 6749 §2.3.1); sent unencoded they are not the same', async () => {
  // Characters a form encodes, and one a Basic user id cannot hold as it is.
  const id = 'client:one+ü';
  const secret = 'a+b/c=d%e f&g';
  const special = await start({ script: SCRIPT, client_id: id, client_secret: secret });
  try {
    const rows = [
      // name, Authorization, status
      ['each part form-urlencoded', basic(id, secret), 200],
      ['percent-encoded only, spaces as %20', `Basic ${Buffer.from(`${encodeURIComponent(id)}:${encodeURIComponent(secret)}`).toString('base64')}`, 200],
      ['the secret unencoded ("+" is a space, "%e " no escape)', `Basic ${Buffer.from(`${form_encoded(id)}:${secret}`).toString('base64')}`, 400],
      ['the secret unencoded, no "%" in it', `Basic ${Buffer.from(`${form_encoded(id)}:${secret.replace('%', '')}`).toString('base64')}`, 401],
    ];
    for (const [name, authorization, status] of rows) {
      const reply = await ask(special, { headers: { 'Content-Type': FORM, Authorization: authorization }, body: 'grant_type=client_credentials' });
      assert.equal(reply.status, status, `${name}: ${reply.text}`);
    }
    // The form's own encoding, for a client that authenticates there.
    const in_form = await ask(special, { headers: { 'Content-Type': FORM }, body: form({ grant_type: 'client_credentials', client_id: id, client_secret: secret }) });
    assert.equal(in_form.status, 200);
  } finally {
    await special.close();
  }
});

test('a secret may hold a ":" as it is in HTTP Basic (RFC 7617: only the id cannot), as curl -u sends it', async () => {
  const id = 'colon-client';
  const secret = 'a:b:0123456789abcdef';
  const colon = await start({ script: SCRIPT, client_id: id, client_secret: secret });
  try {
    const rows = [
      // name, Authorization, status
      ['each part form-urlencoded', basic(id, secret), 200],
      ['the ":"s of the secret as they are', basic_raw(`${id}:${secret}`), 200],
    ];
    for (const [name, authorization, status] of rows) {
      const reply = await ask(colon, { headers: { 'Content-Type': FORM, Authorization: authorization }, body: 'grant_type=client_credentials' });
      assert.equal(reply.status, status, `${name}: ${reply.text}`);
    }
  } finally {
    await colon.close();
  }
});

test('the GET with the query is served as before, with the token\'s type and headers, and one way of authenticating', async () => {
  const reply = await ask(service, { method: 'GET', target: token_target() });
  assert.equal(reply.status, 200);
  assert.deepEqual(Object.keys(reply.body), ['access_token', 'token_type', 'expires_in']);
  assert.deepEqual([reply.body.token_type, reply.headers['cache-control'], reply.headers.pragma], ['bearer', 'no-store', 'no-cache']);
  const wrong = await ask(service, { method: 'GET', target: token_target(undefined, 'not-the-secret') });
  assert.deepEqual([wrong.status, wrong.body.error, wrong.headers['www-authenticate']], [401, 'invalid_client', BASIC_CHALLENGE]);
  const both = await ask(service, { method: 'GET', target: token_target(), headers: { Authorization: basic(CLIENT_ID, CLIENT_SECRET) } });
  assert.deepEqual([both.status, both.body.error], [400, 'invalid_request']);
});

test('wrong secrets are counted however they came: HTTP Basic, the form or the query', async () => {
  const burst = 3;
  const counted = await start({ script: SCRIPT, failure_burst: burst, failures_per_second: 0.01 });
  const ways = {
    query: (secret) => ({ method: 'GET', target: token_target(undefined, secret) }),
    basic: (secret) => ({ headers: { 'Content-Type': FORM, Authorization: basic(CLIENT_ID, secret) }, body: 'grant_type=client_credentials' }),
    form: (secret) => ({ headers: { 'Content-Type': FORM }, body: form({ grant_type: 'client_credentials', client_id: CLIENT_ID, client_secret: secret }) }),
  };
  try {
    // Each row from an address of its own: BURST wrong ones in the ways
    // listed, then the right secret in each way, all told to wait.
    const rows = [
      ['127.0.0.11', ['query', 'basic', 'form']],
      ['127.0.0.12', ['basic', 'basic', 'basic']],
      ['127.0.0.13', ['form', 'form', 'form']],
      ['127.0.0.14', ['form', 'query', 'basic']],
    ];
    for (const [local, wrong_ways] of rows) {
      for (const way of wrong_ways) {
        const reply = await ask(counted, { ...ways[way]('wrong-secret-0123456789'), local });
        assert.deepEqual([reply.status, reply.body.error], [401, 'invalid_client'], `${local} ${way}`);
      }
      for (const way of Object.keys(ways)) {
        const reply = await ask(counted, { ...ways[way](CLIENT_SECRET), local });
        assert.deepEqual([reply.status, reply.body.error], [429, 'slow_down'], `${local} then ${way}`);
        assert.ok(Number(reply.headers['retry-after']) >= 1, `${local} then ${way}`);
      }
    }
    // Right secrets in every way take nothing from the bucket.
    for (let i = 0; i < burst + 1; i++)
      for (const way of Object.keys(ways))
        assert.equal((await ask(counted, { ...ways[way](CLIENT_SECRET), local: '127.0.0.15' })).status, 200, way);
    // Malformed and unauthenticated requests are not guesses.
    for (let i = 0; i < burst + 1; i++) {
      assert.equal((await ask(counted, { headers: { 'Content-Type': FORM }, body: 'grant_type=client_credentials', local: '127.0.0.16' })).status, 401);
      assert.equal((await ask(counted, { headers: { 'Content-Type': FORM, Authorization: 'Basic !' }, body: 'grant_type=client_credentials', local: '127.0.0.16' })).status, 400);
    }
    assert.equal((await ask(counted, { ...ways.basic(CLIENT_SECRET), local: '127.0.0.16' })).status, 200);
  } finally {
    await counted.close();
  }
  const log = counted.logged.join('\n');
  assert.ok(!log.includes(CLIENT_SECRET) && !log.includes('wrong-secret'), log);
  assert.ok(!log.includes(Buffer.from(`${CLIENT_ID}:${CLIENT_SECRET}`).toString('base64')), log);
});

test('the match takes its token from Authorization: Bearer or the query, never both, and a refusal says how to authenticate', async () => {
  const tokens = new Tokens(3600, KEY, CLIENT_ID);
  const good = tokens.issue().token;
  const expired = tokens.issue(Date.now() - 7200e3).token;
  const other_key = new Tokens(3600, crypto.randomBytes(32), CLIENT_ID).issue().token;
  const json = { 'Content-Type': 'application/json;charset=UTF-8' };
  const body = match_body('', '');
  const bearer = (token) => ({ ...json, Authorization: `Bearer ${token}` });
  const at = (token) => `${MATCH}?access_token=${token}`;
  const bare = 'Bearer realm="face-service"';
  const invalid_token = 'Bearer realm="face-service", error="invalid_token", error_description="the access token is unknown or has expired"';
  const invalid_request = /^Bearer realm="face-service", error="invalid_request", error_description="[^"\\]+"$/;
  const rows = [
    // name, target, headers, status, error_code, WWW-Authenticate
    // Past the token, the empty photos are refused: the token was good.
    ['the query (the program\'s way)', at(good), json, 400, 14, undefined],
    ['the header', MATCH, bearer(good), 400, 14, undefined],
    ['the header, the scheme in lower case', MATCH, { ...json, Authorization: `bearer ${good}` }, 400, 14, undefined],
    ['the header and an empty access_token in the query', `${MATCH}?access_token=`, bearer(good), 400, 14, undefined],
    ['the header and the query', at(good), bearer(good), 400, 7, invalid_request],
    ['the header and another token in the query', at(other_key), bearer(good), 400, 7, invalid_request],
    ['two Authorization headers', MATCH, { ...json, Authorization: [`Bearer ${good}`, `Bearer ${good}`] }, 400, 7, invalid_request],
    ['Bearer and nothing', MATCH, { ...json, Authorization: 'Bearer' }, 400, 7, invalid_request],
    ['Bearer and two words', MATCH, { ...json, Authorization: `Bearer ${good} x` }, 400, 7, invalid_request],
    ['Bearer and a character no token has', MATCH, { ...json, Authorization: `Bearer ${good},` }, 400, 7, invalid_request],
    ['an unknown token in the header', MATCH, bearer('made-up-token'), 401, 2, invalid_token],
    ['a token of another key in the header', MATCH, bearer(other_key), 401, 2, invalid_token],
    ['an expired token in the header', MATCH, bearer(expired), 401, 2, invalid_token],
    ['an expired token in the query', at(expired), json, 401, 2, invalid_token],
    ['an unknown token in the query', at('made-up-token'), json, 401, 2, invalid_token],
    ['no token', MATCH, json, 401, 1, bare],
    ['an empty access_token', `${MATCH}?access_token=`, json, 401, 1, bare],
    ['Basic credentials', MATCH, { ...json, Authorization: basic(CLIENT_ID, CLIENT_SECRET) }, 401, 1, bare],
    ['Basic and a good token in the query', at(good), { ...json, Authorization: basic(CLIENT_ID, CLIENT_SECRET) }, 401, 1, bare],
  ];
  for (const [name, target, headers, status, code, challenge] of rows) {
    const reply = await ask(service, { target, headers, body });
    assert.deepEqual([reply.status, reply.body.error_code], [status, code], `${name}: ${reply.text}`);
    // The service's own form, with nothing of RFC 6749's.
    assert.equal(typeof reply.body.error_msg, 'string', name);
    assert.equal(reply.body.error, undefined, name);
    if (challenge instanceof RegExp)
      assert.match(reply.headers['www-authenticate'], challenge, name);
    else
      assert.equal(reply.headers['www-authenticate'], challenge, name);
  }
  // A token from the POST works in the header, as an OAuth client uses it.
  const issued = await ask(service, { headers: { 'Content-Type': FORM, Authorization: basic(CLIENT_ID, CLIENT_SECRET) }, body: 'grant_type=client_credentials' });
  const used = await ask(service, { target: MATCH, headers: bearer(issued.body.access_token), body: match_body(png_declaring(64, 64), png_declaring(64, 64)) });
  assert.equal(used.status, 200, used.text);
  const log = service.logged.join('\n');
  assert.ok(!log.includes(good) && !log.includes(issued.body.access_token), log);
});

test('each path takes only its methods: 405 with Allow, the body in the path\'s own form', async () => {
  const rows = [
    // method, target, Allow, the body's members
    ['PUT', TOKEN_PATH, 'GET, POST', ['error', 'error_description']],
    ['DELETE', token_target(), 'GET, POST', ['error', 'error_description']],
    ['PATCH', TOKEN_PATH, 'GET, POST', ['error', 'error_description']],
    ['OPTIONS', TOKEN_PATH, 'GET, POST', ['error', 'error_description']],
    ['HEAD', TOKEN_PATH, 'GET, POST', null],
    ['GET', MATCH, 'POST', ['error_code', 'error_msg']],
    ['PUT', `${MATCH}?access_token=x`, 'POST', ['error_code', 'error_msg']],
    ['DELETE', MATCH, 'POST', ['error_code', 'error_msg']],
    ['HEAD', MATCH, 'POST', null],
  ];
  for (const [method, target, allow, members] of rows) {
    const reply = await ask(service, { method, target, headers: { 'Content-Type': 'text/plain' }, body: method === 'HEAD' || method === 'GET' ? undefined : 'SUCCESS' });
    assert.deepEqual([reply.status, reply.headers.allow], [405, allow], `${method} ${target}`);
    if (members === null) {
      assert.equal(reply.text, '', `${method} ${target}`);
      continue;
    }
    assert.deepEqual(Object.keys(reply.body), members, `${method} ${target}`);
    assert.equal(reply.body.error !== undefined ? reply.body.error : reply.body.error_code, members[0] === 'error' ? 'invalid_request' : 61);
    assert.ok(!reply.text.includes('SUCCESS') && !reply.text.includes(method), reply.text);
  }
});

'use strict';
// The face-match service over HTTPS: a token endpoint (OAuth 2.0 client
// credentials) and a match endpoint that compares the largest face of each
// of two photos.
const crypto = require('node:crypto');
const https = require('node:https');
const tls = require('node:tls');

const { Gone } = require('../pool/pool');
const { Admission, Refused } = require('../admission/admission');
const { address_key } = require('../admission/address_key');
const { linger, stats: linger_stats, Drain } = require('./linger');
const { Tokens } = require('../admission/tokens');
const oauth = require('./oauth');
const { BodyShape } = require('./body_shape');
const { Connections, client_address } = require('../admission/connections');
const { Guessing } = require('../admission/failures');
const { Proxies } = require('../admission/proxies');
const proxy_protocol = require('../admission/proxy_protocol');
const images = require('../model/images');
const { LIMITS, DEFAULTS } = require('../admission/limits');

const TOKEN_PATH = '/oauth/2.0/token';
const MATCH_PATH = '/rest/2.0/face/v3/match';

// Error codes of the match endpoint; every error reply carries one, with a
// message that says what is wrong and, for an image, which one.
const CODES = {
  no_token: 1, bad_token: 2, too_large: 3, busy: 4, bad_query: 5, slow_body: 6,
  bad_auth: 7,
  not_json: 10, bad_shape: 11, no_image: 12, bad_image_type: 13, empty_image: 14, bad_base64: 15,
  not_an_image: 20, undecodable: 21, too_many_pixels: 22,
  no_face: 30,
  internal: 50, no_endpoint: 60, bad_method: 61,
};

class RequestError extends Error {
  // RETRY_AFTER: whole seconds, for a 503 (by default the wait expected).
  constructor(status, code, message, image, retry_after) {
    super(message);
    this.status = status;
    this.code = code;
    this.image = image;
    this.retry_after = retry_after;
    // More headers for the reply (WWW-Authenticate, Allow).
    this.headers = {};
  }
}

// A refusal of the token endpoint, in RFC 6749 §5.2's form.
class TokenError extends RequestError {
  constructor(status, error, description, headers = {}) {
    super(status, undefined, description);
    this.error = error;
    this.headers = headers;
  }
}

// Every reply of the token endpoint, as RFC 6749 §5.1 asks of a token.
const TOKEN_HEADERS = { 'Cache-Control': 'no-store', Pragma: 'no-cache' };

// Every 503 and 429 says when to come back.
function retry_header(service, status, seconds) {
  if (status !== 503 && status !== 429)
    return {};
  return { 'Retry-After': String(seconds || service.admission.retry_after()) };
}

function send(res, status, body, headers = {}) {
  const text = JSON.stringify(body);
  // The reply's code, for the metrics: the match's error_code or the
  // token endpoint's error; 0 for a token or a score.
  res.reply_code = body.error_code !== undefined ? body.error_code : body.error !== undefined ? body.error : 0;
  res.writeHead(status, {
    'Content-Type': 'application/json;charset=UTF-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
    ...headers,
  });
  res.end(text);
}

function send_error(service, res, error) {
  const body = { error_code: CODES[error.code], error_msg: error.message };
  if (error.image !== undefined)
    body.image = error.image;
  send(res, error.status, body, { ...error.headers, ...retry_header(service, error.status, error.retry_after) });
}

function send_token_error(res, error) {
  send(res, error.status, { error: error.error, error_description: error.message }, { ...TOKEN_HEADERS, ...error.headers });
}

// Same-time comparison of two secrets of any length.
function same_secret(given, expected) {
  const a = crypto.createHash('sha256').update(String(given)).digest();
  const b = crypto.createHash('sha256').update(String(expected)).digest();
  return crypto.timingSafeEqual(a, b);
}

// The query of TARGET (the request line's, raw) as a Map of its
// parameters, or null when one of them appears more than once.
function query_of(target) {
  const at = target.indexOf('?');
  return at < 0 ? new Map() : oauth.params_of(target.slice(at + 1));
}

const TOO_MANY_FAILURES = 'too many failed attempts from this address; wait and try again';

// A token refusal in RFC 6749 §5.2's form, with the token path's headers.
function refuse_token(res, status, error, description, headers) {
  return send(res, status, { error, error_description: description }, { ...TOKEN_HEADERS, ...headers });
}

// Whether PARAMS (a query's or a form's) ask for the one grant there is:
// undefined when they do, else the refusal's [status, error, description].
// A parameter without a value counts as one left out.
function grant_refused(params) {
  if (!params.get('grant_type'))
    return [400, 'invalid_request', 'grant_type is required'];
  if (params.get('grant_type') !== 'client_credentials')
    return [400, 'unsupported_grant_type', 'grant_type must be client_credentials'];
  return undefined;
}

// The program's way: a GET with everything in the query, served as it
// always was.
function issue_token(service, address, req, res) {
  const query = query_of(req.url);
  const fail = (...refusal) => refuse_token(res, ...refusal);
  if (query === null)
    return fail(400, 'invalid_request', 'a parameter appears more than once');
  const refused = grant_refused(query);
  if (refused)
    return fail(...refused);
  // One way of authenticating per request (RFC 6749 §2.3): a GET's is the query.
  if (req.headers.authorization !== undefined)
    return fail(400, 'invalid_request', 'a GET takes the client credentials in the query only; send HTTP Basic with a POST');
  const id = query.get('client_id');
  const secret = query.get('client_secret');
  if (!id || !secret)
    return fail(400, 'invalid_request', 'client_id and client_secret are both required');
  return authenticate(service, address, id, secret, res);
}

const TWO_METHODS = 'the client authenticated in more than one way: HTTP Basic or client_id and client_secret in the body, not both';
const NO_CREDENTIALS = 'no client credentials: send HTTP Basic, or client_id and client_secret in the body';

// The client's { id, secret } from a token POST (RFC 6749 §2.3.1: HTTP
// Basic, or the form's client_id and client_secret); throws TokenError.
function client_of(req, form) {
  const invalid = (description) => new TokenError(400, 'invalid_request', description);
  const unknown = (description) => new TokenError(401, 'invalid_client', description, { 'WWW-Authenticate': oauth.challenge.basic });
  // A parameter without a value counts as one left out.
  const form_id = form.get('client_id') || '';
  const form_secret = form.get('client_secret') || '';
  const header = req.headers.authorization;
  if (header === undefined) {
    if (form_secret && !form_id)
      throw invalid('client_secret came without client_id');
    if (!form_secret)
      throw unknown(NO_CREDENTIALS);
    return { id: form_id, secret: form_secret };
  }
  if (oauth.scheme_of(header) !== 'basic')
    throw unknown('the Authorization header is of a scheme the token endpoint does not take; use HTTP Basic');
  let basic;
  try {
    basic = oauth.basic_credentials(header);
  } catch (error) {
    if (!(error instanceof oauth.Malformed))
      throw error;
    throw invalid(error.message);
  }
  if (form_secret)
    throw invalid(TWO_METHODS);
  // The form may name the client too (RFC 6749 §3.2.1), but no other one.
  if (form_id && form_id !== basic.id)
    throw invalid('client_id in the body is not the one in the Authorization header');
  if (!basic.id || !basic.secret)
    throw unknown(NO_CREDENTIALS);
  return basic;
}

// The standard way (RFC 6749 §4.4.2): a POST of a form, the client
// authenticated by HTTP Basic or in the form; throws TokenError.
async function issue_token_by_form(service, address, req, res) {
  const invalid = (description) => new TokenError(400, 'invalid_request', description);
  const at = req.url.indexOf('?');
  if (at >= 0 && at + 1 < req.url.length)
    throw invalid('a token POST takes its parameters in the body, not the query');
  if (oauth.times_sent(req, 'authorization') > 1 || oauth.times_sent(req, 'content-type') > 1)
    throw invalid('the Authorization or Content-Type header appears more than once');
  if (!oauth.is_form(req.headers['content-type']))
    throw invalid('the body must be application/x-www-form-urlencoded');
  const too_large = `the body is larger than ${oauth.MAX_FORM_BYTES} bytes`;
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > oauth.MAX_FORM_BYTES)
    throw new TokenError(413, 'invalid_request', too_large);
  if (/^100-continue$/i.test(req.headers.expect || ''))
    res.writeContinue();
  let form;
  try {
    form = oauth.form_params(await oauth.read_small_body(req, oauth.MAX_FORM_BYTES, service.settings.body_seconds * 1000));
  } catch (error) {
    if (error instanceof oauth.Malformed)
      throw invalid(error.message);
    if (error.why === 'gone')
      throw new ClientGone(error.message);
    if (error.why === 'too_large')
      throw new TokenError(413, 'invalid_request', too_large);
    if (error.why === 'slow')
      throw new TokenError(408, 'invalid_request', error.message);
    throw error;
  }
  const refused = grant_refused(form);
  if (refused)
    throw new TokenError(...refused);
  const { id, secret } = client_of(req, form);
  return authenticate(service, address, id, secret, res);
}

// Answers a token request from the client ID with SECRET, however they
// came: a token, or a refusal that the guessing limits count.
function authenticate(service, address, id, secret, res) {
  const { config, tokens, failures } = service;
  const fail = (...refusal) => refuse_token(res, ...refusal);
  // An address that has failed too often waits, whatever it sends now.
  const wait = failures.wait_seconds(address);
  if (wait > 0) {
    failures.refused(address);
    return fail(429, 'slow_down', TOO_MANY_FAILURES, { 'Retry-After': String(wait) });
  }
  // Both compared, always, so the time taken does not tell which was wrong.
  const id_ok = same_secret(id, config.client_id);
  const secret_ok = same_secret(secret, config.client_secret);
  if (!id_ok || !secret_ok) {
    failures.failed(address);
    // RFC 6749 §5.2 asks for the challenge where Basic was used; HTTP
    // (RFC 9110 §15.5.2) for every 401.
    return fail(401, 'invalid_client', 'unknown client or wrong secret', { 'WWW-Authenticate': oauth.challenge.basic });
  }
  failures.succeeded(address);
  const { token, lifetime } = tokens.issue();
  return send(res, 200, { access_token: token, token_type: 'bearer', expires_in: lifetime }, TOKEN_HEADERS);
}

class ClientGone extends Error {}

// Set on a TLS socket the service closed at its idle limit.
const IDLE_CLOSED = Symbol('closed when idle');

const NOT_JSON = 'the body is not JSON';
const BAD_SHAPE = 'the body must be a JSON array of two objects, one per image';

// Reads the body up to LIMIT bytes, its shape checked as it comes (see
// body_shape.js); rejects with RequestError past the limit or as soon as
// the body cannot be JSON of the match's shape, and with ClientGone when
// the client hangs up first. A body that is JSON but of another shape is
// read on unkept for a while, to tell which of the two it is. Past a refusal
// the rest is read and dropped, so that the client still gets the reply.
// STATS counts the bytes held in all bodies being read, and their peak.
// TIMES: the whole body must have come within BODY_MS, its first byte
// within FIRST_BYTE_MS, and from then on each FIRST_BYTE_MS must bring at
// least MIN_RATE bytes a second (0: no such bound); a body that fails one
// of them is refused with 408 and a `slow` mark (its connection closed).
function read_body(req, limit, stats, times) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const shape = new BodyShape();
    let length = 0;
    let over = false;
    const held = (bytes) => {
      stats.buffered += bytes;
      stats.peak_buffered = Math.max(stats.peak_buffered, stats.buffered);
    };
    const drop = () => {
      held(-chunks.reduce((sum, c) => sum + c.length, 0));
      chunks.length = 0;
    };
    const stop = () => {
      over = true;
      clearTimeout(deadline);
      clearInterval(pace);
    };
    const refuse = (error) => {
      stop();
      drop();
      reject(error);
    };
    const slow = (message) => {
      const error = new RequestError(408, 'slow_body', message);
      error.slow = true;
      refuse(error);
    };
    const deadline = setTimeout(() => slow(`the body did not arrive within ${times.body_ms / 1000} s`), times.body_ms);
    // A deadline never keeps the process alive (at the end of a drain).
    deadline.unref();
    // The first byte, then the pace, looked at once each FIRST_BYTE_MS.
    let at_last_look = 0;
    const pace = setInterval(() => {
      const came = length - at_last_look;
      at_last_look = length;
      if (length === 0)
        slow(`no body byte came within ${times.first_byte_ms / 1000} s of its turn`);
      else if (came < (times.min_rate * times.first_byte_ms) / 1000)
        slow(`the body came slower than ${times.min_rate} bytes a second`);
    }, times.first_byte_ms);
    pace.unref();
    const refusal = (verdict) => (verdict === 'not_json'
      ? new RequestError(400, 'not_json', NOT_JSON)
      : new RequestError(400, 'bad_shape', BAD_SHAPE));
    req.on('data', (chunk) => {
      if (over)
        return;
      length += chunk.length;
      if (length > limit)
        return refuse(new RequestError(413, 'too_large', `the body is larger than ${limit} bytes`));
      const verdict = shape.feed(chunk);
      if (verdict === 'not_json' || verdict === 'bad_shape')
        return refuse(refusal(verdict));
      if (verdict === 'wrong')
        return drop();
      chunks.push(chunk);
      held(chunk.length);
    });
    req.on('end', () => {
      if (over)
        return;
      const verdict = shape.end();
      if (verdict !== 'ok')
        return refuse(refusal(verdict));
      stop();
      const body = Buffer.concat(chunks, length);
      drop();
      resolve(body);
    });
    // A reset connection is an error on the request, a closed one only a
    // close before the end: either way the client has gone, and nobody
    // is left to answer (unless the service closed it, at its idle limit).
    const gone = () => {
      if (!req.complete && !over) {
        stop();
        drop();
        const who = req.socket && req.socket[IDLE_CLOSED]
          ? `the service closed the connection, idle for ${req.socket.timeout / 1000} s,`
          : 'the client hung up';
        reject(new ClientGone(`${who} after ${length} of ${req.headers['content-length'] || 'unknown'} body bytes`));
      }
    };
    req.on('error', gone);
    req.on('close', gone);
  });
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// The two photos' bytes from the request body, whose shape has been
// checked already; throws RequestError.
function photos_of(body) {
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    // The parser's message quotes the body; say only what is wrong.
    throw new RequestError(400, 'not_json', NOT_JSON);
  }
  if (!Array.isArray(value) || value.length !== 2 ||
      value.some((item) => item === null || typeof item !== 'object' || Array.isArray(item)))
    throw new RequestError(400, 'bad_shape', BAD_SHAPE);
  return value.map((item, index) => {
    const n = index + 1;
    if (typeof item.image !== 'string')
      throw new RequestError(400, 'no_image', `image ${n}: "image" is missing or not a string`, n);
    if (item.image_type !== 'BASE64')
      throw new RequestError(400, 'bad_image_type', `image ${n}: "image_type" must be "BASE64"`, n);
    // Line breaks inside the text are allowed, as base64 utilities write them.
    const text = item.image.replace(/\r?\n/g, '');
    if (text.length === 0)
      throw new RequestError(400, 'empty_image', `image ${n}: the image text is empty`, n);
    if (text.length % 4 !== 0 || !BASE64.test(text))
      throw new RequestError(400, 'bad_base64', `image ${n}: the image text is not valid Base64`, n);
    // A buffer of its own, never a slice of Node's shared pool: its memory
    // is handed over to a comparison thread whole.
    const bytes = Buffer.allocUnsafeSlow(Buffer.byteLength(text, 'base64'));
    return bytes.subarray(0, bytes.write(text, 'base64'));
  });
}

// Each photo's header, read before the photos go to the queue: a photo of
// no format read here, broken at the start, or too large to decode is
// refused at once, without a comparison thread.
async function check_headers(photos, log) {
  for (let i = 0; i < photos.length; i++) {
    try {
      await images.probe(photos[i]);
    } catch (error) {
      if (!(error instanceof images.ImageError))
        throw error;
      if (error.detail)
        log(`image ${i + 1}: ${error.message}: ${error.detail}`);
      const status = error.code === 'too_many_pixels' ? 413 : 400;
      throw new RequestError(status, error.code, `image ${i + 1}: ${error.message}`, i + 1);
    }
  }
}

const BUSY = 'too many comparisons are waiting; try again later';
const SHUTTING_DOWN = 'the service is shutting down; try again later';
const TOO_MANY_CONNECTIONS = 'too many connections from this address; try again later';

// Waits in the queue for a slot, the body unread; throws RequestError when
// refused, ClientGone when the client hangs up first.
async function admit(service, req, keys) {
  const socket = req.socket;
  let left;
  const gone = new Promise((resolve) => { left = resolve; });
  socket.on('close', left);
  // The wait has its own bound: no idle limit while the service holds it.
  socket.setTimeout(0);
  let slot;
  try {
    slot = await service.admission.enter(gone, keys);
  } catch (error) {
    if (!(error instanceof Refused))
      throw error;
    if (error.why === 'gone')
      throw new ClientGone('the client hung up while it waited for a comparison slot');
    throw new RequestError(503, 'busy', error.why === 'closing' ? SHUTTING_DOWN : BUSY, undefined, error.retry_after);
  } finally {
    socket.off('close', left);
    socket.setTimeout(service.limits.idle_ms);
  }
  if (socket.destroyed) {
    slot.release();
    service.admission.filled(keys);
    throw new ClientGone('the client hung up as its turn came');
  }
  return slot;
}

// A refusal of the match endpoint with its WWW-Authenticate CHALLENGE.
function refusal(status, code, message, challenge) {
  return Object.assign(new RequestError(status, code, message), { headers: { 'WWW-Authenticate': challenge } });
}

const BAD_TOKEN = 'the access token is unknown or has expired';

// The access token of a comparison: in the query (RFC 6750 §2.3, the
// program's way) or in an Authorization: Bearer header (§2.1), never both;
// throws RequestError.
function access_token_of(req, query) {
  const invalid = (message) => refusal(400, 'bad_auth', message, oauth.challenge.bearer('invalid_request', message));
  // A parameter without a value counts as one left out.
  const in_query = query.get('access_token');
  const header = req.headers.authorization;
  if (oauth.times_sent(req, 'authorization') > 1)
    throw invalid('the Authorization header appears more than once');
  if (header !== undefined && oauth.scheme_of(header) === 'bearer') {
    if (in_query)
      throw invalid('the access token came both in the Authorization header and in the query');
    try {
      return oauth.bearer_token(header);
    } catch (error) {
      if (!(error instanceof oauth.Malformed))
        throw error;
      throw invalid(error.message);
    }
  }
  if (header !== undefined)
    throw refusal(401, 'no_token', 'the Authorization header is not of the Bearer scheme', oauth.challenge.bearer());
  if (!in_query)
    throw refusal(401, 'no_token', 'no access_token in the query and no Bearer token in the Authorization header',
      oauth.challenge.bearer());
  return in_query;
}

async function match(service, address, path, query, req, res) {
  const { config, tokens, log } = service;
  // The cause of a refusal joins the request's own line in the log.
  const note = (cause) => { res.cause = cause; };
  if (query === null)
    throw new RequestError(400, 'bad_query', 'a query parameter appears more than once');
  const token = access_token_of(req, query);
  if (!tokens.valid(token))
    throw refusal(401, 'bad_token', BAD_TOKEN, oauth.challenge.bearer('invalid_token', BAD_TOKEN));
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > config.max_body)
    throw new RequestError(413, 'too_large', `the body is larger than ${config.max_body} bytes`);
  // The slot first: a body is read only when it has a place in the pool,
  // and a slot is held by a body not yet whole only a few at a time per
  // address and per token.
  const { settings } = service;
  const keys = [{ key: `address ${address}`, most: settings.bodies_per_address },
    { key: `token ${token}`, most: settings.bodies_per_token }];
  const slot = await admit(service, req, keys);
  if (/^100-continue$/i.test(req.headers.expect || ''))
    res.writeContinue();
  let photos;
  try {
    let body;
    try {
      body = await read_body(req, config.max_body, service.stats, {
        body_ms: settings.body_seconds * 1000, first_byte_ms: settings.body_first_byte_seconds * 1000,
        min_rate: settings.body_min_rate,
      });
    } finally {
      service.admission.filled(keys);
    }
    photos = photos_of(body);
    body = null;
    await check_headers(photos, note);
  } catch (error) {
    slot.release();
    throw error;
  }
  // A client gone before its comparison started: the comparison is dropped.
  let gone = false;
  res.on('close', () => {
    if (!res.writableFinished) {
      gone = true;
      const dropped = slot.cancel();
      // Those closed at the end of a drain have had their line.
      if (!service.cut)
        log(`${req.method} ${path}: the client hung up ${dropped ? 'while its comparison waited; dropped' : 'during its comparison'}`);
    }
  });
  let outcome;
  try {
    outcome = await slot.run(photos.map((p) => new Uint8Array(p.buffer, p.byteOffset, p.length)));
  } catch (error) {
    if (error instanceof Gone)
      throw gone ? new ClientGone() : new RequestError(503, 'busy', SHUTTING_DOWN);
    res.compared = true;
    throw error;
  }
  res.compared = true;
  if (outcome.refusal) {
    const { status, code, message, image, detail } = outcome.refusal;
    if (detail)
      note(`${message}: ${detail}`);
    throw new RequestError(status, code, message, image);
  }
  if (outcome.internal)
    throw new Error(outcome.internal);
  send(res, 200, outcome.reply);
}

// TLS 1.2 with forward secrecy and authenticated encryption only (TLS 1.3
// has nothing else, and keeps Node's suites); no renegotiation, which only
// costs the server work; no session tickets, whose key would live as long
// as the process (a resumed session saves a client little here: each run
// of the program makes a connection or two).
const TLS = {
  minVersion: 'TLSv1.2',
  ciphers: [
    'TLS_AES_256_GCM_SHA384', 'TLS_CHACHA20_POLY1305_SHA256', 'TLS_AES_128_GCM_SHA256',
    'ECDHE-ECDSA-AES128-GCM-SHA256', 'ECDHE-RSA-AES128-GCM-SHA256',
    'ECDHE-ECDSA-AES256-GCM-SHA384', 'ECDHE-RSA-AES256-GCM-SHA384',
    'ECDHE-ECDSA-CHACHA20-POLY1305', 'ECDHE-RSA-CHACHA20-POLY1305',
  ].join(':'),
  honorCipherOrder: true,
  secureOptions: crypto.constants.SSL_OP_NO_RENEGOTIATION | crypto.constants.SSL_OP_NO_TICKET,
};

// Node's parser refuses a request before any handler sees it: answered as
// Node would (400, 431 for headers too large, 408 for a request too slow),
// counted and logged: the first of a second in a line of its own (the
// parser's code and the address, never the bytes, which may hold a secret),
// the rest of that second in one line after it. A connection reset, or
// ended by the client mid-request (its hang-up is logged where the request
// is read), is no refusal.
const HUNG_UP = new Set(['ECONNRESET', 'EPIPE', 'HPE_INVALID_EOF_STATE']);
const PARSER_STATUS = { HPE_HEADER_OVERFLOW: 431, ERR_HTTP_REQUEST_TIMEOUT: 408 };
const REASONS = { 400: 'Bad Request', 408: 'Request Timeout', 431: 'Request Header Fields Too Large' };

function parser_refused(service, error, socket) {
  // Only what the parser refused (its HPE_ codes) and the request time
  // limit; a TLS handshake that timed out or failed has no HTTP to answer.
  const parsed = /^HPE_/.test(error.code || '') || error.code === 'ERR_HTTP_REQUEST_TIMEOUT';
  if (HUNG_UP.has(error.code) || !parsed || !socket.writable) {
    socket.destroy();
    return;
  }
  const status = PARSER_STATUS[error.code] || 400;
  const from = client_address(socket);
  if (!socket._httpMessage || !socket._httpMessage.headersSent)
    socket.write(`HTTP/1.1 ${status} ${REASONS[status]}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  socket.destroy();
  service.stats.parser_refused++;
  if (service.config.metrics)
    service.config.metrics.parser_refused(status);
  note_once(service, service.parser_noted, `request refused by the HTTP parser from ${from}: ${status} (${error.code})`,
    'more requests refused by the HTTP parser in the same second');
}

// With the PROXY protocol on: a trusted proxy's connection begins with a
// PROXY header, whose client the connection is counted under from then on
// (its own address for a LOCAL or UNKNOWN one); one from anyone else must
// begin with TLS, as HAProxy's `expect-proxy` for trusted sources only
// takes it. A connection refused is closed, counted, and logged as the
// parser's refusals are: never a byte of what it sent.
function through_proxy_header(service, socket, go) {
  const peer = client_address(socket);
  // Reset before it could be looked at (a health check's connect and
  // close): no peer to trust or refuse.
  if (!peer) {
    socket.destroy();
    return;
  }
  const refused = (result, why) => {
    if (service.config.metrics)
      service.config.metrics.proxy_header(result);
    note_once(service, service.proxy_noted, `PROXY header from ${peer} refused (${result}): ${why}; closed`,
      'more PROXY headers refused in the same second');
  };
  if (!service.proxies.trusted(peer)) {
    proxy_protocol.peek_first(socket, (header) => {
      if (!header)
        return go();
      socket.destroy();
      refused('untrusted', 'the peer is not a trusted proxy');
    });
    return;
  }
  proxy_protocol.read_header(socket, Math.min(service.limits.proxy_header_ms, service.limits.first_request_ms),
    (error, client) => {
      if (error) {
        if (error.refused !== 'silent')
          refused(error.refused, error.why);
        return;
      }
      if (service.config.metrics)
        service.config.metrics.proxy_header(client ? 'client' : 'own');
      if (!client || service.connections.claim(socket, client))
        go();
    });
}

// LINE in the log, the first of a second; the rest of that second in one
// line of MORE with their count. NOTED: { more: null } kept by the caller.
function note_once(service, noted, line, more) {
  if (noted.more !== null) {
    noted.more++;
    return;
  }
  service.log(line);
  noted.more = 0;
  setTimeout(() => {
    if (noted.more > 0)
      service.log(`${noted.more} ${more}`);
    noted.more = null;
  }, 1000).unref();
}

// The target's path, exactly as sent (no "//" merged, no absolute URL
// taken apart, no percent-escape undone).
function path_of(target) {
  const at = target.indexOf('?');
  return at < 0 ? target : target.slice(0, at);
}

// CONFIG: { cert, key, client_id, client_secret, token_lifetime, token_key
// (none: a random one), max_body,
// max_connections, max_connections_per_address, failure_burst,
// failures_per_second, limits (some of LIMITS, for tests), pool (a
// started Pool), metrics (a Metrics, see metrics.js, or none), log }. The server's shutdown() stops taking connections
// and comparisons, lets those running finish and answer, and after
// limits.drain_ms closes every connection still open; it resolves when
// they have all closed and the pool has stopped or, past the drain, with
// the pool still comparing ({ abandoned: N }).
function create_server(config) {
  const settings = {};
  for (const name of Object.keys(DEFAULTS))
    settings[name] = config[name] === undefined ? DEFAULTS[name] : config[name];
  const limits = { ...LIMITS, ...config.limits };
  const log = config.log || (() => {});
  const proxies = new Proxies(config.trusted_proxies, log, settings.proxy_protocol);
  const service = {
    proxies,
    config, settings, limits, tokens: new Tokens(config.token_lifetime, config.token_key, config.client_id), pool: config.pool,
    log, draining: false, cut: false, parser_noted: { more: null }, proxy_noted: { more: null }, drain: new Drain(limits.drain_bytes_per_second),
    stats: { buffered: 0, peak_buffered: 0, parser_refused: 0 },
    failures: new Guessing({
      burst: settings.failure_burst, rate: settings.failures_per_second, global_rate: settings.failures_global_per_second, log,
    }),
    connections: new Connections({
      per_address: settings.max_connections_per_address, max: settings.max_connections,
      first_request_ms: limits.first_request_ms, log, trusted: (address) => proxies.trusted(address),
      refused: (cap) => config.metrics && config.metrics.connection_refused(cap),
      told_to_wait: () => config.metrics && config.metrics.connection_told_to_wait(),
    }),
    admission: new Admission({
      waited: (seconds) => config.metrics && config.metrics.queue_waited(seconds),
      pool: config.pool, workers: config.pool.most, max_queue: settings.max_queue, queue_seconds: settings.queue_seconds,
    }),
  };
  const server = https.createServer({
    cert: config.cert, key: config.key, ...TLS,
    handshakeTimeout: limits.first_request_ms,
    headersTimeout: limits.headers_ms, requestTimeout: limits.request_ms,
    keepAliveTimeout: limits.keep_alive_ms, connectionsCheckingInterval: limits.check_ms,
  });
  // A request that asks to be told to go on before it sends its body
  // (Expect: 100-continue) is told so only once it has a slot.
  const on_request = (req, res) => {
    const started = Date.now();
    // The TLS socket's _parent is the TCP connection it wraps (Node 18 on).
    const connection = req.socket._parent;
    service.connections.request_arrived(connection);
    if (service.draining)
      res.shouldKeepAlive = false;
    // Behind a trusted proxy, the client it names (see proxies.js).
    const client = service.proxies.client(client_address(req.socket), req.headers['x-forwarded-for']);
    const address = address_key(client);
    // Only the path is logged: the query holds the client secret or a token.
    const path = path_of(req.url);
    res.on('finish', () => {
      if (config.metrics)
        config.metrics.answered(path, res);
      log(`${req.method} ${path} ${res.statusCode} ${Date.now() - started} ms${res.cause ? `: ${res.cause}` : ''}`);
      // A connection kept open from before the shutdown closes once idle.
      if (service.draining)
        setImmediate(() => server.closeIdleConnections());
    });
    const handle = async () => {
      if (service.connections.past_bounds(connection)) {
        res.cause = 'too many connections from this address';
        // Its place is given back at once; it is told to come back once as
        // many of its address's connections have ended as are past the cap.
        res.shouldKeepAlive = false;
        throw new RequestError(503, 'busy', TOO_MANY_CONNECTIONS, undefined,
          service.admission.seconds_for(service.connections.over_of(connection)));
      }
      if (path === TOKEN_PATH && req.method === 'GET')
        return issue_token(service, client, req, res);
      if (path === TOKEN_PATH && req.method === 'POST')
        return issue_token_by_form(service, client, req, res);
      if (path === TOKEN_PATH)
        throw new TokenError(405, 'invalid_request', 'the token endpoint takes GET and POST only', { Allow: 'GET, POST' });
      if (path === MATCH_PATH && req.method === 'POST') {
        if (service.draining)
          throw new RequestError(503, 'busy', SHUTTING_DOWN);
        return match(service, address, path, query_of(req.url), req, res);
      }
      if (path === MATCH_PATH)
        throw Object.assign(new RequestError(405, 'bad_method', 'the match endpoint takes POST only'), { headers: { Allow: 'POST' } });
      throw new RequestError(404, 'no_endpoint', 'no such endpoint');
    };
    handle().catch((error) => {
      if (error instanceof ClientGone) {
        // Those closed at the end of a drain have had their line.
        if (error.message && !service.cut)
          log(`${req.method} ${path}: ${error.message}`);
        return;
      }
      if (error.slow) {
        // A body that did not come: its connection closes after the reply,
        // as nginx does at client_body_timeout.
        res.cause = `${error.message}; the service closed the connection`;
        res.shouldKeepAlive = false;
      } else {
        // A body refused before it was read (or past its limit) is read and
        // dropped, so that the client, still sending, gets the reply.
        linger(req, res, config.max_body, limits.linger_ms, service.drain);
      }
      req.resume();
      if (!(error instanceof RequestError)) {
        // One line however long the stack: the log has a line an event.
        log(`internal error: ${String(error && error.stack ? error.stack : error).replace(/\s*\n\s*/g, ' | ')}`);
        error = new RequestError(500, 'internal', 'the service failed to compare the images');
      }
      if (res.headersSent || res.destroyed)
        return;
      if (error instanceof TokenError)
        send_token_error(res, error);
      else if (path === TOKEN_PATH && error.status === 503)
        send(res, 503, { error: 'temporarily_unavailable', error_description: error.message },
          { ...TOKEN_HEADERS, ...retry_header(service, 503, error.retry_after) });
      else
        send_error(service, res, error);
    });
  };
  server.on('request', on_request);
  server.on('checkContinue', on_request);
  server.on('clientError', (error, socket) => parser_refused(service, error, socket));
  // A connection is counted before TLS looks at it: one past its
  // address's cap is closed without costing anything more.
  const start_tls = server.listeners('connection');
  server.removeAllListeners('connection');
  server.on('connection', (socket) => {
    if (!service.connections.accept(socket))
      return;
    const go = () => {
      for (const listener of start_tls)
        listener.call(server, socket);
    };
    if (settings.proxy_protocol)
      through_proxy_header(service, socket, go);
    else
      go();
  });
  server.maxConnections = settings.max_connections;
  if (config.metrics)
    config.metrics.watch_server(service, server);
  // Bytes held in bodies being read now and at most, and the pool's counts.
  server.stats = () => ({
    ...service.stats, ...service.pool.stats(), connections: service.connections.open.size,
    queued: service.admission.waiting.length, admission: service.admission.stats,
    refusals: service.connections.stats, linger: linger_stats, failures_evicted: service.failures.counts.evicted,
  });
  server.connections_of = (address) => service.connections.count(address);
  server.open_connections = () => service.connections.open.size;
  server.timeout = limits.idle_ms;
  server.on('timeout', (socket) => {
    socket[IDLE_CLOSED] = true;
    socket.destroy();
  });
  let shutting = null;
  server.shutdown = () => {
    if (shutting)
      return shutting;
    service.draining = true;
    service.admission.close();
    // The listening socket closes, but not as the HTTP server's close()
    // would: that also stops the header and request limits.
    const closed = new Promise((resolve) => tls.Server.prototype.close.call(server, resolve));
    server.closeIdleConnections();
    let pool_done = false;
    const pool_closed = service.pool.close().then(() => { pool_done = true; });
    let timer;
    const drained = new Promise((resolve) => { timer = setTimeout(resolve, limits.drain_ms); });
    shutting = (async () => {
      const first = await Promise.race([Promise.all([closed, pool_closed]), drained.then(() => 'drained')]);
      if (first === 'drained') {
        // Those still open at the end of the drain are closed, whatever
        // they are doing.
        const open = service.connections.open.size;
        if (open > 0)
          log(`shutdown: ${open} connections still open after ${limits.drain_ms / 1000} s; closed`);
        service.cut = true;
        service.connections.close_all();
        server.closeAllConnections();
        await closed;
      }
      clearTimeout(timer);
      service.failures.flush();
      const { running, waiting } = service.pool.stats();
      return { abandoned: pool_done ? 0 : running + waiting };
    })();
    return shutting;
  };
  return server;
}

module.exports = { create_server, TOKEN_PATH, MATCH_PATH, LIMITS, DEFAULTS };

'use strict';
// The face-match service over HTTPS: a token endpoint (OAuth 2.0 client
// credentials) and a match endpoint that compares the largest face of each
// of two photos.
const crypto = require('node:crypto');
const https = require('node:https');

const { Gone } = require('./pool');
const { Tokens } = require('./tokens');
const images = require('./images');

const TOKEN_PATH = '/oauth/2.0/token';
const MATCH_PATH = '/rest/2.0/face/v3/match';

// Error codes of the match endpoint; every error reply carries one, with a
// message that says what is wrong and, for an image, which one.
const CODES = {
  no_token: 1, bad_token: 2, too_large: 3, busy: 4,
  not_json: 10, bad_shape: 11, no_image: 12, bad_image_type: 13, empty_image: 14, bad_base64: 15,
  not_an_image: 20, undecodable: 21, too_many_pixels: 22,
  no_face: 30,
  internal: 50, no_endpoint: 60,
};

class RequestError extends Error {
  constructor(status, code, message, image) {
    super(message);
    this.status = status;
    this.code = code;
    this.image = image;
  }
}

function send(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, {
    'Content-Type': 'application/json;charset=UTF-8',
    'Content-Length': Buffer.byteLength(text),
    'Cache-Control': 'no-store',
  });
  res.end(text);
}

function send_error(res, error) {
  const body = { error_code: CODES[error.code], error_msg: error.message };
  if (error.image !== undefined)
    body.image = error.image;
  send(res, error.status, body);
}

// Same-time comparison of two secrets of any length.
function same_secret(given, expected) {
  const a = crypto.createHash('sha256').update(String(given)).digest();
  const b = crypto.createHash('sha256').update(String(expected)).digest();
  return crypto.timingSafeEqual(a, b);
}

function issue_token(config, tokens, url, res) {
  const query = url.searchParams;
  const fail = (status, error, description) =>
    send(res, status, { error, error_description: description });
  if (query.get('grant_type') !== 'client_credentials')
    return fail(400, 'unsupported_grant_type', 'grant_type must be client_credentials');
  const id = query.get('client_id');
  const secret = query.get('client_secret');
  if (!id || !secret)
    return fail(400, 'invalid_request', 'client_id and client_secret are both required');
  // Both compared, always, so the time taken does not tell which was wrong.
  const id_ok = same_secret(id, config.client_id);
  const secret_ok = same_secret(secret, config.client_secret);
  if (!id_ok || !secret_ok)
    return fail(401, 'invalid_client', 'unknown client or wrong secret');
  const { token, lifetime } = tokens.issue();
  return send(res, 200, { access_token: token, expires_in: lifetime });
}

class ClientGone extends Error {}

// Reads the body up to LIMIT bytes; rejects with RequestError past it and
// with ClientGone when the client hangs up first. Past the limit the rest
// is read and dropped, so that the client still gets the reply. STATS
// counts the bytes held in all bodies being read, and their peak.
function read_body(req, limit, stats) {
  return new Promise((resolve, reject) => {
    const chunks = [];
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
    req.on('data', (chunk) => {
      if (over)
        return;
      length += chunk.length;
      if (length > limit) {
        over = true;
        drop();
        reject(new RequestError(413, 'too_large', `the body is larger than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
      held(chunk.length);
    });
    req.on('end', () => {
      if (over)
        return;
      const body = Buffer.concat(chunks, length);
      drop();
      resolve(body);
    });
    // A reset connection is an error on the request, a closed one only a
    // close before the end: either way the client has gone, and nobody
    // is left to answer.
    const gone = () => {
      if (!req.complete) {
        drop();
        reject(new ClientGone(`the client hung up after ${length} of ${req.headers['content-length'] || 'unknown'} body bytes`));
      }
    };
    req.on('error', gone);
    req.on('close', gone);
  });
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// The two photos' bytes from the request body; throws RequestError.
function photos_of(body) {
  let value;
  try {
    value = JSON.parse(body.toString('utf8'));
  } catch {
    // The parser's message quotes the body; say only what is wrong.
    throw new RequestError(400, 'not_json', 'the body is not JSON');
  }
  if (!Array.isArray(value) || value.length !== 2 ||
      value.some((item) => item === null || typeof item !== 'object' || Array.isArray(item)))
    throw new RequestError(400, 'bad_shape', 'the body must be a JSON array of two objects, one per image');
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

async function match(service, url, req, res) {
  const { config, tokens, pool, log } = service;
  // The cause of a refusal joins the request's own line in the log.
  const note = (cause) => { res.cause = cause; };
  const token = url.searchParams.get('access_token');
  if (!token)
    throw new RequestError(401, 'no_token', 'no access_token in the query');
  if (!tokens.valid(token))
    throw new RequestError(401, 'bad_token', 'the access token is unknown or has expired');
  const declared = Number(req.headers['content-length']);
  if (Number.isFinite(declared) && declared > config.max_body)
    throw new RequestError(413, 'too_large', `the body is larger than ${config.max_body} bytes`);
  // The slot first: a body is read only when it has a place in the queue.
  const slot = pool.reserve();
  if (slot === null)
    throw new RequestError(503, 'busy', BUSY);
  let photos;
  try {
    let body = await read_body(req, config.max_body, service.stats);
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
      log(`${req.method} ${url.pathname}: the client hung up ${slot.cancel() ? 'while its comparison waited; dropped' : 'during its comparison'}`);
    }
  });
  let outcome;
  try {
    outcome = await slot.run(photos.map((p) => new Uint8Array(p.buffer, p.byteOffset, p.length)));
  } catch (error) {
    if (error instanceof Gone)
      throw gone ? new ClientGone() : new RequestError(503, 'busy', SHUTTING_DOWN);
    throw error;
  }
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

// Limits that still let a 20 MiB body through a slow link (1 Mbit/s
// takes under three minutes) but free a connection that stalls.
const LIMITS = {
  handshake_ms: 20e3,    // the TLS handshake
  headers_ms: 20e3,      // the request's headers, from its first byte
  request_ms: 600e3,     // the whole request, body included
  idle_ms: 60e3,         // no byte either way, mid-request
  keep_alive_ms: 5e3,    // between requests on one connection
  check_ms: 5e3,         // how often the timers above are looked at
};

// CONFIG: { cert, key, client_id, client_secret, token_lifetime, max_body,
// max_connections, pool (a started Pool), log }. The server's shutdown()
// stops taking connections and comparisons, lets those running finish,
// stops the pool and resolves when everything has ended.
function create_server(config) {
  const service = {
    config, tokens: new Tokens(config.token_lifetime), pool: config.pool,
    log: config.log || (() => {}), draining: false,
    stats: { buffered: 0, peak_buffered: 0 },
  };
  const { log } = service;
  const server = https.createServer({
    cert: config.cert, key: config.key,
    handshakeTimeout: LIMITS.handshake_ms,
    headersTimeout: LIMITS.headers_ms, requestTimeout: LIMITS.request_ms,
    keepAliveTimeout: LIMITS.keep_alive_ms, connectionsCheckingInterval: LIMITS.check_ms,
  }, (req, res) => {
    const started = Date.now();
    if (service.draining)
      res.shouldKeepAlive = false;
    // Only the path is logged: the query holds the client secret or a token.
    let url;
    try {
      url = new URL(req.url, 'https://service.invalid');
    } catch {
      url = new URL('https://service.invalid/');
    }
    res.on('finish', () => {
      log(`${req.method} ${url.pathname} ${res.statusCode} ${Date.now() - started} ms${res.cause ? `: ${res.cause}` : ''}`);
      // A connection kept open from before the shutdown closes once idle.
      if (service.draining)
        setImmediate(() => server.closeIdleConnections());
    });
    const handle = async () => {
      if (url.pathname === TOKEN_PATH && req.method === 'GET')
        return issue_token(config, service.tokens, url, res);
      if (url.pathname === MATCH_PATH && req.method === 'POST') {
        if (service.draining)
          throw new RequestError(503, 'busy', SHUTTING_DOWN);
        return match(service, url, req, res);
      }
      throw new RequestError(404, 'no_endpoint', 'no such endpoint');
    };
    handle().catch((error) => {
      if (error instanceof ClientGone) {
        if (error.message)
          log(`${req.method} ${url.pathname}: ${error.message}`);
        return;
      }
      // A body refused before it was read (or past its limit) is read and
      // dropped, so that the client, still sending, gets the reply.
      req.resume();
      if (!(error instanceof RequestError)) {
        log(`internal error: ${error && error.stack ? error.stack : error}`);
        error = new RequestError(500, 'internal', 'the service failed to compare the images');
      }
      if (!res.headersSent && !res.destroyed)
        send_error(res, error);
    });
  });
  server.maxConnections = config.max_connections || 256;
  // Bytes held in bodies being read now and at most, and the pool's counts.
  server.stats = () => ({ ...service.stats, ...service.pool.stats() });
  server.timeout = LIMITS.idle_ms;
  let shutting = null;
  server.shutdown = () => {
    if (!shutting) {
      service.draining = true;
      const closed = new Promise((resolve) => server.close(resolve));
      server.closeIdleConnections();
      shutting = Promise.all([closed, service.pool.close()]);
    }
    return shutting;
  };
  return server;
}

module.exports = { create_server, TOKEN_PATH, MATCH_PATH, LIMITS };

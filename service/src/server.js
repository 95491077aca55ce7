'use strict';
// The face-match service over HTTPS: a token endpoint (OAuth 2.0 client
// credentials) and a match endpoint that compares the largest face of each
// of two photos.
const crypto = require('node:crypto');
const https = require('node:https');

const { Queue } = require('./queue');
const { Tokens } = require('./tokens');
const images = require('./images');
const faces = require('./faces');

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

// Reads the body up to LIMIT bytes. Past it, the request is refused at
// once and the rest is read and dropped, so the client still gets the reply.
function read_body(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      req.resume();
      reject(new RequestError(413, 'too_large', `the body is larger than ${limit} bytes`));
      return;
    }
    const chunks = [];
    let length = 0;
    let over = false;
    req.on('data', (chunk) => {
      if (over)
        return;
      length += chunk.length;
      if (length > limit) {
        over = true;
        chunks.length = 0;
        reject(new RequestError(413, 'too_large', `the body is larger than ${limit} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => { if (!over) resolve(Buffer.concat(chunks, length)); });
    req.on('error', reject);
    // A client gone before the end of its body: nobody to answer.
    req.on('close', () => {
      if (!req.complete)
        reject(new RequestError(400, 'bad_shape', 'the body was cut short'));
    });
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
    return Buffer.from(text, 'base64');
  });
}

// The largest face of one photo; throws RequestError.
async function face_of(bytes, n) {
  let decoded;
  try {
    decoded = images.decode(bytes);
  } catch (error) {
    if (error instanceof images.ImageError) {
      const status = error.code === 'too_many_pixels' ? 413 : 400;
      throw new RequestError(status, error.code, `image ${n}: ${error.message}`, n);
    }
    throw error;
  }
  const { image, factor } = images.shrink(decoded);
  decoded = null;
  const tensor = images.upright_tensor(faces.tf, image);
  try {
    const face = await faces.describe(tensor);
    if (face === null)
      throw new RequestError(400, 'no_face', `image ${n}: no face found`, n);
    // The box in the photo's own (upright) pixels.
    for (const side of ['x', 'y', 'width', 'height'])
      face.box[side] *= factor;
    return face;
  } finally {
    tensor.dispose();
  }
}

async function compare(photos) {
  const started = Date.now();
  const found = [];
  for (let i = 0; i < photos.length; i++) {
    // The nets' steps resolve as microtasks; let other requests' I/O in
    // between the photos.
    await new Promise(setImmediate);
    found.push(await face_of(photos[i], i + 1));
  }
  const distance = faces.distance(found[0].descriptor, found[1].descriptor);
  return {
    error_code: 0,
    error_msg: 'SUCCESS',
    result: {
      score: Math.round(faces.score(distance) * 1000) / 1000,
      distance: Math.round(distance * 10000) / 10000,
      faces: found.map((face, i) => ({
        image: i + 1, faces_found: face.faces, used: face.box,
        confidence: Math.round(face.confidence * 1000) / 1000,
        note: face.faces > 1 ? 'the largest face was used' : undefined,
      })),
    },
    time_ms: Date.now() - started,
  };
}

async function match(config, tokens, queue, url, req, res) {
  const token = url.searchParams.get('access_token');
  if (!token) {
    req.resume();
    throw new RequestError(401, 'no_token', 'no access_token in the query');
  }
  if (!tokens.valid(token)) {
    req.resume();
    throw new RequestError(401, 'bad_token', 'the access token is unknown or has expired');
  }
  const body = await read_body(req, config.max_body);
  const photos = photos_of(body);
  const reply = queue.run(() => compare(photos));
  if (reply === null)
    throw new RequestError(503, 'busy', 'too many comparisons are waiting; try again later');
  send(res, 200, await reply);
}

// CONFIG: { cert, key, client_id, client_secret, token_lifetime, max_body,
// max_waiting, log }.
function create_server(config) {
  const tokens = new Tokens(config.token_lifetime);
  const queue = new Queue(config.max_waiting);
  const log = config.log || (() => {});
  return https.createServer({ cert: config.cert, key: config.key }, (req, res) => {
    const started = Date.now();
    // Only the path is logged: the query holds the client secret or a token.
    let url;
    try {
      url = new URL(req.url, 'https://service.invalid');
    } catch {
      url = new URL('https://service.invalid/');
    }
    res.on('finish', () => log(`${req.method} ${url.pathname} ${res.statusCode} ${Date.now() - started} ms`));
    const handle = async () => {
      if (url.pathname === TOKEN_PATH && req.method === 'GET')
        return issue_token(config, tokens, url, res);
      if (url.pathname === MATCH_PATH && req.method === 'POST')
        return match(config, tokens, queue, url, req, res);
      req.resume();
      throw new RequestError(404, 'no_endpoint', `no endpoint ${req.method} ${url.pathname}`);
    };
    handle().catch((error) => {
      if (!(error instanceof RequestError)) {
        log(`internal error: ${error && error.stack ? error.stack : error}`);
        error = new RequestError(500, 'internal', 'the service failed to compare the images');
      }
      if (!res.headersSent)
        send_error(res, error);
    });
  });
}

module.exports = { create_server, TOKEN_PATH, MATCH_PATH };

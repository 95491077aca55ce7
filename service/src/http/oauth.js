'use strict';
// A request's credentials where OAuth 2.0 puts them: the client's id and
// secret in HTTP Basic (RFC 6749 §2.3.1) or in a form body, the form body
// itself (small, read whole), and a bearer token in the Authorization
// header (RFC 6750 §2.1); and the challenges a refusal carries. Nothing
// here knows the right secret or which tokens are good.

const REALM = 'face-service';

// A token request's form holds a grant type and at most an id and a
// secret: a few hundred bytes. Anything much larger is not one.
const MAX_FORM_BYTES = 4096;

// A request that cannot be read as what it claims to be.
class Malformed extends Error {}

const challenge = {
  basic: `Basic realm="${REALM}", charset="UTF-8"`,
  // ERROR (RFC 6750 §3.1) when the request had a token or was malformed;
  // none when it had no credentials at all.
  bearer: (error, description) => (error
    ? `Bearer realm="${REALM}", error="${error}", error_description="${description}"`
    : `Bearer realm="${REALM}"`),
};

// The parameters of TEXT (application/x-www-form-urlencoded) as a Map, or
// null when one of them appears more than once (RFC 6749 §3.2).
function params_of(text) {
  const params = new Map();
  for (const [name, value] of new URLSearchParams(text)) {
    if (params.has(name))
      return null;
    params.set(name, value);
  }
  return params;
}

// Printable ASCII with every "%" starting an escape: what an encoder
// writes. URLSearchParams would take a stray "%" or a raw byte as it is.
const FORM_TEXT = /^(?:[!-$&-~]|%[0-9A-Fa-f]{2})*$/;

// The parameters of a form body's BYTES; throws Malformed.
function form_params(bytes) {
  const text = bytes.toString('latin1');
  if (!FORM_TEXT.test(text))
    throw new Malformed('the body is not application/x-www-form-urlencoded text');
  const params = params_of(text);
  if (params === null)
    throw new Malformed('a parameter appears more than once');
  return params;
}

// Whether CONTENT_TYPE names a form body (a charset or other parameter
// may follow).
function is_form(content_type) {
  return /^application\/x-www-form-urlencoded[ \t]*(?:;|$)/i.test(content_type || '');
}

// How often the header NAME (lower case) came in REQ: Node keeps the first
// Authorization or Content-Type of several and drops the rest unseen.
function times_sent(req, name) {
  let count = 0;
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    if (req.rawHeaders[i].toLowerCase() === name)
      count++;
  return count;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

// One form-urlencoded part of Basic credentials, decoded; throws Malformed.
function form_decoded(part, what) {
  try {
    return decodeURIComponent(part.replace(/\+/g, ' '));
  } catch {
    throw new Malformed(`the ${what} in the Authorization header is not form-urlencoded UTF-8`);
  }
}

// The scheme of an Authorization HEADER, in lower case.
function scheme_of(header) {
  return /^[^ ]*/.exec(header)[0].toLowerCase();
}

// { id, secret } from a Basic Authorization HEADER (RFC 7617, with the id
// and the secret each form-urlencoded first, as RFC 6749 §2.3.1 has it);
// throws Malformed.
function basic_credentials(header) {
  const parts = /^Basic +([A-Za-z0-9+/]+={0,2})$/i.exec(header);
  if (!parts || parts[1].length % 4 !== 0)
    throw new Malformed('the Authorization header is not Basic followed by Base64');
  let text;
  try {
    text = utf8.decode(Buffer.from(parts[1], 'base64'));
  } catch {
    throw new Malformed('the Basic credentials are not UTF-8');
  }
  const colon = text.indexOf(':');
  if (colon < 0)
    throw new Malformed('the Basic credentials have no ":" between the client id and the secret');
  return {
    id: form_decoded(text.slice(0, colon), 'client id'),
    secret: form_decoded(text.slice(colon + 1), 'client secret'),
  };
}

// The token of a Bearer Authorization HEADER (RFC 6750 §2.1: the scheme,
// spaces, a b64token); throws Malformed.
function bearer_token(header) {
  const parts = /^Bearer +([A-Za-z0-9._~+/-]+=*)$/i.exec(header);
  if (!parts)
    throw new Malformed('the Authorization header is not Bearer followed by a token');
  return parts[1];
}

// Reads a body of at most LIMIT bytes, whole within MS; rejects with an
// Error whose why is 'too_large', 'slow' or 'gone'.
function read_small_body(req, limit, ms) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let length = 0;
    let done = false;
    const fail = (why, message) => {
      if (done)
        return;
      done = true;
      clearTimeout(deadline);
      chunks.length = 0;
      reject(Object.assign(new Error(message), { why }));
    };
    const deadline = setTimeout(() => fail('slow', `the body did not arrive within ${ms / 1000} s`), ms);
    deadline.unref();
    req.on('data', (chunk) => {
      if (done)
        return;
      length += chunk.length;
      if (length > limit)
        return fail('too_large', `the body is larger than ${limit} bytes`);
      chunks.push(chunk);
    });
    req.on('end', () => {
      if (done)
        return;
      done = true;
      clearTimeout(deadline);
      resolve(Buffer.concat(chunks, length));
    });
    const gone = () => {
      if (!req.complete)
        fail('gone', `the client hung up after ${length} body bytes`);
    };
    req.on('error', gone);
    req.on('close', gone);
  });
}

module.exports = {
  REALM, MAX_FORM_BYTES, Malformed, challenge, params_of, form_params, is_form, times_sent,
  scheme_of, basic_credentials, bearer_token, read_small_body,
};

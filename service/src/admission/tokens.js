'use strict';
// Access tokens that carry their own proof: the expiry and an HMAC-SHA-256
// of the client id and that expiry. Any process holding the same key
// accepts them, and nothing is kept per token.
const crypto = require('node:crypto');

const MIN_KEY_BYTES = 32;

// "<expiry in Unix milliseconds>.<HMAC in URL-safe Base64>": digits, one
// dot and 43 characters of letters, digits, "-" and "_"; 57 in all.
const SHAPE = /^([1-9][0-9]{0,15})\.([A-Za-z0-9_-]{43})$/;

class Tokens {
  // KEY: a Buffer of at least MIN_KEY_BYTES, or undefined for a random key
  // known to this process only. CLIENT_ID: the one client tokens are for.
  constructor(lifetime_seconds, key, client_id) {
    if (key !== undefined && key.length < MIN_KEY_BYTES)
      throw new RangeError(`a token key needs at least ${MIN_KEY_BYTES} bytes`);
    this.lifetime = lifetime_seconds;
    this.key = key === undefined ? crypto.randomBytes(MIN_KEY_BYTES) : Buffer.from(key);
    this.client_id = String(client_id);
  }

  mac(expiry) {
    // The id's length first, so that no id and expiry run into another.
    const id = Buffer.from(this.client_id, 'utf8');
    return crypto.createHmac('sha256', this.key)
      .update(`${id.length}:`).update(id).update(`:${expiry}`)
      .digest('base64url');
  }

  issue(now = Date.now()) {
    const expiry = now + this.lifetime * 1000;
    return { token: `${expiry}.${this.mac(expiry)}`, lifetime: this.lifetime };
  }

  // The MAC is compared whole and in constant time, as text: two encodings
  // of the same bytes (the last character's spare bits) are not both good.
  valid(token, now = Date.now()) {
    const parts = SHAPE.exec(typeof token === 'string' ? token : '');
    if (!parts)
      return false;
    const expiry = Number(parts[1]);
    const good = crypto.timingSafeEqual(Buffer.from(parts[2]), Buffer.from(this.mac(expiry)));
    return good && expiry > now;
  }
}

module.exports = { Tokens, MIN_KEY_BYTES };

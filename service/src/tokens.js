'use strict';
// Access tokens: random, known to this process only, valid for a lifetime.
const crypto = require('node:crypto');

const MAX_TOKENS = 10000;

class Tokens {
  constructor(lifetime_seconds) {
    this.lifetime = lifetime_seconds;
    this.expiry = new Map(); // token -> expiry time (ms), oldest first
  }

  // A fresh token: 32 random bytes in URL-safe Base64 (43 characters of
  // letters, digits, "-" and "_").
  issue(now = Date.now()) {
    for (const [token, expires] of this.expiry) {
      if (expires > now && this.expiry.size < MAX_TOKENS)
        break;
      this.expiry.delete(token);
    }
    const token = crypto.randomBytes(32).toString('base64url');
    this.expiry.set(token, now + this.lifetime * 1000);
    return { token, lifetime: this.lifetime };
  }

  valid(token, now = Date.now()) {
    const expires = this.expiry.get(token);
    return expires !== undefined && expires > now;
  }
}

module.exports = { Tokens };

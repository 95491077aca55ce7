'use strict';
// The service's limits on time and connections, and its defaults for the
// settings about them (loaded alone by bin/, before the rest).

// Limits that still let a 20 MiB body through a slow link (1 Mbit/s
// takes under three minutes) but free a connection that stalls.
const LIMITS = {
  first_request_ms: 10e3, // a connection's TLS handshake and first headers
  proxy_header_ms: 5e3,   // its PROXY header, within the above, when one is read
  headers_ms: 10e3,       // a later request's headers, from its first byte
  request_ms: 600e3,      // the whole request, body included
  idle_ms: 60e3,          // no byte either way, mid-request
  keep_alive_ms: 5e3,     // between requests on one connection
  check_ms: 5e3,          // how often the header and request limits are looked at
  drain_ms: 30e3,         // after a shutdown begins, until every connection is closed
  linger_ms: 10e3,        // reading the rest of a body refused before its end,
  drain_bytes_per_second: 64 << 20, // at most this much a second for all of them
};

// A queue of a thousand callers and more, from a few machines: a waiting
// caller costs a connection (see budget.js), not its body.
const DEFAULTS = {
  max_connections: 2048,
  // 500 runs of the program at once from one machine, each a connection
  // at a time, all waiting in the queue rather than told to come back.
  max_connections_per_address: 512,
  max_queue: 1024,       // comparisons waiting for a slot, their bodies unread,
  queue_seconds: 60,     // each for at most this long
  body_seconds: 60,      // a body's time to arrive once it has its slot,
  body_first_byte_seconds: 5, // its first byte's, and each such span's
  body_min_rate: 1024,   // least bytes a second, once begun
  bodies_per_address: 4, // slots held at once by bodies not yet whole,
  bodies_per_token: 2,   // per address and per token
  failure_burst: 10,     // wrong secrets an address may send at once,
  failures_per_second: 2, // and then a second
  failures_global_per_second: 20, // wrong secrets a second from all addresses
  proxy_protocol: false, // trusted proxies' connections begin with a PROXY header
};

module.exports = { LIMITS, DEFAULTS };

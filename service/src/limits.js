'use strict';
// The service's limits on time and connections, and its defaults for the
// settings about them (loaded alone by bin/, before the rest).

// Limits that still let a 20 MiB body through a slow link (1 Mbit/s
// takes under three minutes) but free a connection that stalls.
const LIMITS = {
  first_request_ms: 10e3, // a connection's TLS handshake and first headers
  headers_ms: 10e3,       // a later request's headers, from its first byte
  request_ms: 600e3,      // the whole request, body included
  idle_ms: 60e3,          // no byte either way, mid-request
  keep_alive_ms: 5e3,     // between requests on one connection
  check_ms: 5e3,          // how often the header and request limits are looked at
  drain_ms: 30e3,         // after a shutdown begins, until every connection is closed
};

const DEFAULTS = {
  max_connections: 1024,
  max_connections_per_address: 32,
  failure_burst: 10,     // wrong secrets an address may send at once,
  failures_per_second: 2, // and then a second
};

module.exports = { LIMITS, DEFAULTS };

'use strict';
// Every TCP connection the server accepts, counted per client address (an
// IPv6 one by its /64, and also by its /56 and /48 with larger allowances,
// see address_key.js), so that one machine or site cannot take the places
// of all the others: an address may hold PER_ADDRESS at once, and RESERVE
// of the MAX places are kept for newcomers, addresses whose widest prefix
// holds none yet, so that no few addresses (nor one site's many /64s) can
// fill them all. A connection past those bounds is still taken while the
// places outside the reserve last, and its request told to come back later
// (an HTTP 503 with Retry-After: see server.js), as nginx's limit_conn
// answers; only past the places of all is one closed at once. Each
// connection must finish its TLS handshake and send its first request's
// headers within a deadline; and at the end of a shutdown every one still
// open can be closed. A trusted proxy (see proxies.js) speaks for many
// clients: its connections count in all, not against a cap of its own,
// until a PROXY header (see proxy_protocol.js) names the client, whose
// they are from then on.
const { prefix_keys, reserve_of } = require('./address_key');

// Set on a connection whose PROXY header named its client.
const CLIENT = Symbol('the client a PROXY header named');

// The address a connection (or the TLS socket over it) comes from: the
// client its PROXY header named, else its peer's, an IPv4 one as such even
// when the server listens on IPv6 too.
function client_address(socket) {
  const named = socket[CLIENT] || (socket._parent && socket._parent[CLIENT]);
  if (named)
    return named;
  const address = socket.remoteAddress || '';
  return address.startsWith('::ffff:') && address.includes('.') ? address.slice(7) : address;
}

const FIRST = Symbol('first request deadline');
const OVER = Symbol('past its bounds');

// What a /56 and a /48 may hold, in connections of an address.
const PER_56 = 2;
const PER_48 = 4;

class Connections {
  // OPTIONS: { per_address (cap of open connections per address: an IPv4
  // one, an IPv6 /64), per_56 and per_48 (of a /56, a /48: by default
  // PER_56 and PER_48 times per_address), max (of all), first_request_ms
  // (handshake and first headers), log, refused (called with the cap,
  // 'total', for each connection closed at once), told_to_wait (called
  // for each taken past the bounds), trusted (whether an address is a
  // trusted proxy's) }.
  constructor(options) {
    this.per_address = options.per_address;
    this.caps = [options.per_address, options.per_56 || PER_56 * options.per_address,
      options.per_48 || PER_48 * options.per_address];
    this.max = options.max;
    this.reserve = reserve_of(options.max);
    this.first_request_ms = options.first_request_ms;
    this.log = options.log || (() => {});
    this.on_refused = options.refused || (() => {});
    this.on_told_to_wait = options.told_to_wait || (() => {});
    this.trusted = options.trusted || (() => false);
    this.held = new Map();    // key -> { all, within } open connections
    this.open = new Set();
    this.refused = new Map(); // address key -> refusals not yet logged
    // For the operator: connections closed at once, and taken past the
    // bounds to be told to wait.
    this.stats = { closed_at_once: 0, told_to_wait: 0 };
  }

  // Takes SOCKET, a connection just accepted, or closes it when there is
  // no place left; says whether it was taken.
  accept(socket) {
    const own = client_address(socket);
    if (this.trusted(own))
      return this.take_from_proxy(socket);
    return this.take(socket, own, false);
  }

  // SOCKET, a trusted proxy's connection taken by accept(), is CLIENT's
  // (the address its PROXY header named) from now on: counted under it
  // as if it had come from there, or closed when CLIENT has no place
  // left; says whether it was kept.
  claim(socket, client) {
    socket[CLIENT] = client;
    return this.take(socket, client, true);
  }

  // SOCKET counted under ADDRESS (OPEN: already among the open ones).
  take(socket, address, open) {
    const keys = prefix_keys(address);
    const counts = keys.map((key) => this.held.get(key) || { all: 0, within: 0 });
    const total = this.open.size - (open ? 1 : 0);
    const newcomer = counts[counts.length - 1].all === 0;
    const room = newcomer ? total < this.max : total < this.max - this.reserve;
    const within = room && counts.every((count, at) => count.within < this.caps[at]);
    // Those told to wait never take from the share kept.
    if (!within && total >= this.max - this.reserve) {
      this.stats.closed_at_once++;
      this.note_refused(keys[0]);
      this.on_refused('total');
      socket.destroy();
      return false;
    }
    if (!within) {
      this.stats.told_to_wait++;
      this.on_told_to_wait();
      socket[OVER] = true;
    }
    keys.forEach((key, at) => {
      const count = counts[at];
      count.all++;
      if (within)
        count.within++;
      this.held.set(key, count);
    });
    const gone = () => {
      for (const key of keys) {
        const count = this.held.get(key);
        count.all--;
        if (within)
          count.within--;
        if (count.all === 0)
          this.held.delete(key);
      }
    };
    if (open)
      socket.once('close', gone);
    else
      this.track(socket, gone);
    return true;
  }

  // A trusted proxy's connection: within the total, or closed.
  take_from_proxy(socket) {
    if (this.open.size >= this.max) {
      this.stats.closed_at_once++;
      this.on_refused('total');
      socket.destroy();
      return false;
    }
    this.track(socket);
    return true;
  }

  // SOCKET counted open until it closes (then GONE), and closed when its
  // first request has not come within first_request_ms.
  track(socket, gone = () => {}) {
    this.open.add(socket);
    const timer = setTimeout(() => socket.destroy(), this.first_request_ms);
    timer.unref();
    socket[FIRST] = timer;
    socket.once('close', () => {
      clearTimeout(timer);
      this.open.delete(socket);
      gone();
    });
  }

  // Connections of SOCKET's address (its /64) taken past the bounds: those
  // that must end before one of them is let in.
  over_of(socket) {
    const count = this.held.get(prefix_keys(client_address(socket))[0]);
    return count ? count.all - count.within : 0;
  }

  // Whether SOCKET (the one accepted) was taken past the bounds: its
  // requests are told to come back later.
  past_bounds(socket) {
    return Boolean(socket && socket[OVER]);
  }

  // SOCKET (the one accepted, under its TLS layer) has sent a request's
  // headers: its first deadline is met.
  request_arrived(socket) {
    if (socket && socket[FIRST]) {
      clearTimeout(socket[FIRST]);
      socket[FIRST] = null;
    }
  }

  // A flood is one line per address per second, not one per connection.
  note_refused(address) {
    const count = this.refused.get(address);
    this.refused.set(address, (count || 0) + 1);
    if (count !== undefined)
      return;
    const timer = setTimeout(() => {
      const total = this.refused.get(address);
      this.refused.delete(address);
      this.log(`connections from ${address} refused: ${total} with all ${this.max} places taken`);
    }, 1000);
    timer.unref();
  }

  close_all() {
    for (const socket of this.open)
      socket.destroy();
  }

  // Open connections of ADDRESS's key (an IPv6 one: its /64).
  count(address) {
    const count = this.held.get(prefix_keys(address)[0]);
    return count ? count.all : 0;
  }
}

module.exports = { Connections, client_address, reserve_of, PER_56, PER_48 };

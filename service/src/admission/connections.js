'use strict';
// Every TCP connection the server accepts, counted per client address (an
// IPv6 one by its /64, see address_key.js), so that one machine cannot
// take the places of all the others: an address may hold PER_ADDRESS at
// once, and RESERVE of the MAX places are kept for addresses that hold
// none yet, so that no few addresses can fill them all. A connection
// past those bounds is still taken, a few per address, and its request
// told to come back later (an HTTP 503 with Retry-After: see server.js);
// past that few, it is a flood, closed at once. Each connection must
// finish its TLS handshake and send its first request's headers within a
// deadline; and at the end of a shutdown every one still open can be
// closed. A trusted proxy (see proxies.js) speaks for many clients: its
// connections count in all, not against a cap of its own.
const { address_key } = require('./address_key');

// The address a connection comes from, an IPv4 one as such even when the
// server listens on IPv6 too.
function client_address(socket) {
  const address = socket.remoteAddress || '';
  return address.startsWith('::ffff:') && address.includes('.') ? address.slice(7) : address;
}

const FIRST = Symbol('first request deadline');
const OVER = Symbol('past its bounds');

// Connections past the bounds taken per address, to be told to wait.
const OVER_PER_ADDRESS = 8;

// The share of the places kept for addresses that hold none.
function reserve_of(max) {
  return Math.floor(max / 4);
}

class Connections {
  // OPTIONS: { per_address (cap of open connections per address), max
  // (of all), first_request_ms (handshake and first headers), log, refused
  // (called with the cap, 'per_address' or 'total', for each connection
  // closed at once), told_to_wait (called for each taken past the bounds) }.
  constructor(options) {
    this.per_address = options.per_address;
    this.max = options.max;
    this.reserve = reserve_of(options.max);
    this.first_request_ms = options.first_request_ms;
    this.log = options.log || (() => {});
    this.on_refused = options.refused || (() => {});
    this.on_told_to_wait = options.told_to_wait || (() => {});
    this.trusted = options.trusted || (() => false);
    this.by_address = new Map(); // address key -> open connections
    this.over = new Map();       // address key -> of them, past the bounds
    this.open = new Set();
    this.refused = new Map();    // address key -> refusals not yet logged
    // For the operator: connections closed at once, and taken past the
    // bounds to be told to wait.
    this.stats = { closed_at_once: 0, told_to_wait: 0 };
  }

  // Takes SOCKET, a connection just accepted, or closes it when its
  // address floods; says whether it was taken.
  accept(socket) {
    const own = client_address(socket);
    if (this.trusted(own))
      return this.take_from_proxy(socket);
    const address = address_key(own);
    const count = this.by_address.get(address) || 0;
    const over = this.over.get(address) || 0;
    const total = this.open.size;
    const room = count === 0 ? total < this.max : total < this.max - this.reserve;
    const within = count - over < this.per_address && room;
    // Those told to wait never take from the share kept.
    if (!within && (over >= OVER_PER_ADDRESS || total >= this.max - this.reserve)) {
      this.stats.closed_at_once++;
      this.note_refused(address);
      this.on_refused(over >= OVER_PER_ADDRESS ? 'per_address' : 'total');
      socket.destroy();
      return false;
    }
    if (!within) {
      this.stats.told_to_wait++;
      this.on_told_to_wait();
      socket[OVER] = true;
      this.over.set(address, over + 1);
    }
    this.by_address.set(address, count + 1);
    this.open.add(socket);
    const timer = setTimeout(() => socket.destroy(), this.first_request_ms);
    timer.unref();
    socket[FIRST] = timer;
    socket.once('close', () => {
      clearTimeout(timer);
      this.open.delete(socket);
      const left = this.by_address.get(address) - 1;
      if (left === 0)
        this.by_address.delete(address);
      else
        this.by_address.set(address, left);
      if (socket[OVER]) {
        const over_left = this.over.get(address) - 1;
        if (over_left === 0)
          this.over.delete(address);
        else
          this.over.set(address, over_left);
      }
    });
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
    this.open.add(socket);
    const timer = setTimeout(() => socket.destroy(), this.first_request_ms);
    timer.unref();
    socket[FIRST] = timer;
    socket.once('close', () => {
      clearTimeout(timer);
      this.open.delete(socket);
    });
    return true;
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
      this.log(`connections from ${address} refused: ${total} past its cap of ${this.per_address} open at once`);
    }, 1000);
    timer.unref();
  }

  close_all() {
    for (const socket of this.open)
      socket.destroy();
  }

  count(address) {
    return this.by_address.get(address_key(address)) || 0;
  }
}

module.exports = { Connections, client_address, reserve_of, OVER_PER_ADDRESS };

'use strict';
// Every TCP connection the server accepts, counted per client address:
// one address past its cap is closed at once, so that one machine cannot
// take the places of all the others; each connection must finish its TLS
// handshake and send its first request's headers within a deadline; and
// at the end of a shutdown every one still open can be closed.

// The address a connection comes from, an IPv4 one as such even when the
// server listens on IPv6 too.
function client_address(socket) {
  const address = socket.remoteAddress || '';
  return address.startsWith('::ffff:') && address.includes('.') ? address.slice(7) : address;
}

const FIRST = Symbol('first request deadline');

class Connections {
  // OPTIONS: { per_address (cap of open connections per address),
  // first_request_ms (handshake and first headers), log, refused (called
  // for each connection refused) }.
  constructor(options) {
    this.per_address = options.per_address;
    this.first_request_ms = options.first_request_ms;
    this.log = options.log || (() => {});
    this.on_refused = options.refused || (() => {});
    this.by_address = new Map(); // address -> open connections
    this.open = new Set();
    this.refused = new Map();    // address -> refusals not yet logged
  }

  // Takes SOCKET, a connection just accepted, or closes it when its
  // address holds its cap already; says whether it was taken.
  accept(socket) {
    const address = client_address(socket);
    const count = this.by_address.get(address) || 0;
    if (count >= this.per_address) {
      this.note_refused(address);
      this.on_refused();
      socket.destroy();
      return false;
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
    });
    return true;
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
    return this.by_address.get(address) || 0;
  }
}

module.exports = { Connections, client_address };

'use strict';
// The client behind a proxy the operator trusts: from a peer given in
// FACE_SERVICE_TRUSTED_PROXIES only, the client address is the rightmost
// entry of X-Forwarded-For that is not itself a trusted proxy (each proxy
// appends the address it heard from; entries to the left of the last
// untrusted one were written by the client and prove nothing), as nginx's
// real_ip_recursive and HAProxy's trusted proxies take it. From anyone
// else the header is ignored: the address is the connection's own. With
// the PROXY protocol on, its header is the one source (as nginx's realip
// takes one at a time) and X-Forwarded-For is ignored from everyone: a
// TCP proxy passes on the client's bytes, whatever header they hold.
const net = require('node:net');

// The address of TEXT (an IPv4 one as such when written as IPv4-mapped
// IPv6), or null when it is not one.
function address_of(text) {
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/i.exec(text);
  const address = mapped ? mapped[1] : text;
  return net.isIP(address) ? address : null;
}

// TEXT ("addr" or "addr/len", comma-separated) as a BlockList; throws
// RangeError naming the entry that is neither.
function parse_trusted(text) {
  const list = new net.BlockList();
  for (const entry of (text || '').split(',').map((e) => e.trim()).filter(Boolean)) {
    const [head, length, extra] = entry.split('/');
    const address = address_of(head);
    const family = address && net.isIPv6(address) ? 'ipv6' : 'ipv4';
    const bits = family === 'ipv6' ? 128 : 32;
    if (!address || extra !== undefined || (length !== undefined && !(/^\d+$/.test(length) && Number(length) <= bits)))
      throw new RangeError(`not an address or a prefix: ${entry}`);
    if (length === undefined)
      list.addAddress(address, family);
    else
      list.addSubnet(address, Number(length), family);
  }
  return list;
}

// Proxies whose header was malformed, logged once each (at most this many).
const MOST_NOTED = 1000;

class Proxies {
  // TEXT: the setting; LOG: a function of a line; PROXY_PROTOCOL: whether
  // the client comes from PROXY headers instead.
  constructor(text, log, proxy_protocol = false) {
    this.list = parse_trusted(text);
    this.any = Boolean((text || '').trim());
    this.log = log || (() => {});
    this.noted = new Set();
    this.proxy_protocol = proxy_protocol;
  }

  trusted(address) {
    const own = address_of(address);
    return this.any && own !== null && this.list.check(own, net.isIPv6(own) ? 'ipv6' : 'ipv4');
  }

  // The client's address for a request from PEER (the connection's
  // address) with HEADER (its X-Forwarded-For, joined, or undefined).
  client(peer, header) {
    if (header === undefined || this.proxy_protocol || !this.trusted(peer))
      return peer;
    const entries = header.split(',').map((e) => e.trim());
    const addresses = entries.map(address_of);
    if (addresses.some((a) => a === null)) {
      this.malformed(peer);
      return peer;
    }
    for (let at = addresses.length - 1; at >= 0; at--)
      if (!this.trusted(addresses[at]))
        return addresses[at];
    return addresses[0];
  }

  malformed(peer) {
    if (this.noted.has(peer) || this.noted.size >= MOST_NOTED)
      return;
    this.noted.add(peer);
    this.log(`X-Forwarded-For from the trusted proxy ${peer} is not a list of addresses; ` +
      'its requests are counted under the proxy\'s own address (said once)');
  }
}

module.exports = { Proxies, parse_trusted, address_of };

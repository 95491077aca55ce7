'use strict';
// The PROXY protocol header (HAProxy's, versions 1 and 2) that a TCP proxy
// in front of the service sends before the client's first byte: read off
// the connection before TLS looks at it, bounded in size and in time, so
// that the address it names can stand for the client (see connections.js).
const net = require('node:net');

const { address_of } = require('./proxies');

// Version 1 is one line of text, at most 107 bytes with its CRLF.
const V1_PREFIX = Buffer.from('PROXY ');
const V1_MAX = 107;
// Version 2: this signature, a version and command byte, a family and
// transport byte, the length of the rest (big-endian), the rest.
const V2_SIGNATURE = Buffer.from('0d0a0d0a000d0a515549540a', 'hex');
const V2_FIXED = 16;
// The spec allows 65535 bytes after the fixed part; addresses take 216 at
// most (two UNIX paths), TLVs the rest. HAProxy sends 28 for IPv4.
const V2_MAX = 4096;
// Bytes of addresses and ports for INET, INET6 and UNIX.
const V2_ADDRESS_BYTES = { 1: 12, 2: 36, 3: 216 };

const MAPPED_PREFIX = Buffer.from('00000000000000000000ffff', 'hex');

const V1_PORT = /^(0|[1-9][0-9]{0,4})$/;

// Whether BYTES begin as PREFIX does, as far as they go.
function begins(bytes, prefix) {
  const n = Math.min(bytes.length, prefix.length);
  return bytes.subarray(0, n).equals(prefix.subarray(0, n));
}

// Whether BYTES, the first a peer sent, are (the start of) a PROXY header.
function looks_like_header(bytes) {
  return bytes.length > 0 && (begins(bytes, V1_PREFIX) || begins(bytes, V2_SIGNATURE));
}

// The header at the start of BYTES: { need: true } while it is not whole
// yet; { refused, why } when it is none ('missing': the bytes begin as no
// header does), or one the service does not take ('malformed',
// 'too_long'); else { length, client } where CLIENT is the address it
// names, or null for the connection's own (a v1 UNKNOWN, a v2 LOCAL, a
// family other than IPv4 and IPv6).
function parse(bytes) {
  if (!looks_like_header(bytes))
    return { refused: 'missing', why: 'it does not begin with a PROXY header' };
  return begins(bytes, V1_PREFIX) ? parse_v1(bytes) : parse_v2(bytes);
}

function malformed(why) {
  return { refused: 'malformed', why };
}

function parse_v1(bytes) {
  if (bytes.length < V1_PREFIX.length)
    return { need: true };
  const end = bytes.indexOf('\r\n');
  if (end < 0 || end + 2 > V1_MAX) {
    if (bytes.length >= V1_MAX)
      return { refused: 'too_long', why: `a version 1 header without its CRLF within ${V1_MAX} bytes` };
    if (bytes.indexOf('\n') >= 0 || bytes.indexOf('\0') >= 0)
      return malformed('a version 1 header with a stray line feed or a NUL');
    return { need: true };
  }
  const length = end + 2;
  const fields = bytes.subarray(0, end).toString('latin1').split(' ');
  if (fields[1] === 'UNKNOWN')
    return { length, client: null };
  if (fields.length !== 6)
    return malformed('a version 1 header without its six fields, single-spaced');
  const [, protocol, source, destination, source_port, destination_port] = fields;
  const family = { TCP4: 4, TCP6: 6 }[protocol];
  if (!family)
    return malformed('a version 1 header of a protocol other than TCP4, TCP6 and UNKNOWN');
  if (net.isIP(source) !== family || net.isIP(destination) !== family)
    return malformed(`a version 1 header whose addresses are not ${protocol} ones`);
  if (![source_port, destination_port].every((p) => V1_PORT.test(p) && Number(p) <= 65535))
    return malformed('a version 1 header whose ports are not numbers from 0 to 65535');
  // An IPv4-mapped IPv6 address as the IPv4 one, as the connection's own
  // address is taken (see connections.js).
  return { length, client: address_of(source) };
}

function parse_v2(bytes) {
  if (bytes.length < V2_FIXED)
    return { need: true };
  const version = bytes[12] >> 4;
  const command = bytes[12] & 0xf;
  const family = bytes[13] >> 4;
  const transport = bytes[13] & 0xf;
  const length = V2_FIXED + bytes.readUInt16BE(14);
  if (version !== 2)
    return malformed(`a version 2 signature with version ${version}`);
  if (command > 1)
    return malformed(`a version 2 header with command ${command} (neither LOCAL nor PROXY)`);
  if (family > 3 || transport > 2)
    return malformed(`a version 2 header of family ${family} and transport ${transport}`);
  // Too long is known from the fixed part: nothing more need be read.
  if (length > V2_MAX)
    return { refused: 'too_long', why: `a version 2 header of ${length} bytes, more than the ${V2_MAX} taken` };
  // LOCAL (a proxy's own health check): the rest is skipped whatever it is.
  if (command === 0)
    return bytes.length < length ? { need: true } : { length, client: null };
  if (V2_ADDRESS_BYTES[family] > length - V2_FIXED)
    return malformed(`a version 2 header of ${length} bytes, too short for its addresses`);
  if (bytes.length < length)
    return { need: true };
  // UNSPEC and UNIX name no IP client, and a datagram is not this
  // connection: the connection's own address, as the spec allows.
  if ((family !== 1 && family !== 2) || transport !== 1)
    return { length, client: null };
  const at = V2_FIXED;
  const source = bytes.subarray(at, at + (family === 1 ? 4 : 16));
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 one.
  const mapped = family === 2 && source.subarray(0, 12).equals(MAPPED_PREFIX);
  const client = family === 1 || mapped ? [...source.subarray(-4)].join('.') : ipv6_text(source);
  // TLVs after the addresses are skipped.
  return { length, client };
}

// Sixteen bytes as an IPv6 address in its usual text (groups without
// leading zeros, the longest run of zero groups as "::"), as the URL
// standard writes a host.
function ipv6_text(sixteen) {
  const groups = [];
  for (let i = 0; i < 16; i += 2)
    groups.push(sixteen.readUInt16BE(i).toString(16));
  return new URL(`http://[${groups.join(':')}]/`).hostname.slice(1, -1);
}

// Reads the PROXY header off SOCKET (a connection just accepted, nothing
// read from it yet), at most MS long; then DONE(null, client) with the
// bytes after it put back for TLS to read, CLIENT as parse() gives it; or
// DONE({ refused, why }) with the connection closed (refused: 'missing',
// 'malformed', 'too_long', 'too_slow', 'truncated'; 'silent' for one that
// ended without a byte, a plain TCP health check).
function read_header(socket, ms, done) {
  let bytes = Buffer.alloc(0);
  let finished = false;
  const finish = (error, client, rest) => {
    if (finished)
      return;
    finished = true;
    clearTimeout(timer);
    socket.off('readable', on_readable);
    socket.off('end', on_end);
    socket.off('close', on_end);
    socket.off('error', on_end);
    if (error) {
      socket.destroy();
      return done(error);
    }
    if (rest && rest.length)
      socket.unshift(rest);
    return done(null, client);
  };
  const timer = setTimeout(() => finish({ refused: 'too_slow', why: `no whole PROXY header within ${ms / 1000} s` }), ms);
  timer.unref();
  const on_end = () => finish(bytes.length === 0
    ? { refused: 'silent', why: 'the connection ended before its first byte' }
    : { refused: 'truncated', why: `the connection ended after ${bytes.length} bytes of its PROXY header` });
  // Read only as far as the header may go: the rest is TLS's.
  const on_readable = () => {
    let chunk;
    while (!finished && (chunk = socket.read()) !== null) {
      bytes = bytes.length ? Buffer.concat([bytes, chunk]) : chunk;
      const got = parse(bytes);
      if (got.need)
        continue;
      if (got.refused)
        return finish(got);
      return finish(null, got.client, bytes.subarray(got.length));
    }
  };
  socket.on('readable', on_readable);
  socket.on('end', on_end);
  socket.on('close', on_end);
  socket.on('error', on_end);
}

// Reads SOCKET's first bytes (a connection from a peer that is not a
// trusted proxy) and calls DONE(sent) once some have come, SENT telling
// whether they begin a PROXY header, with the bytes put back for TLS (a
// TLS record begins with 22, which no header does: one byte tells).
// Nothing is done when the connection ends first: it is closed already.
function peek_first(socket, done) {
  const on_readable = () => {
    const chunk = socket.read();
    if (chunk === null)
      return;
    socket.off('readable', on_readable);
    socket.unshift(chunk);
    done(looks_like_header(chunk));
  };
  socket.on('readable', on_readable);
}

module.exports = { parse, read_header, peek_first, looks_like_header, V1_MAX, V2_MAX };

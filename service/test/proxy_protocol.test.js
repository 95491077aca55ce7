'use strict';
// The PROXY protocol: a trusted proxy's connection begins with a header
// (version 1 or 2) naming the client, read before TLS, bounded in size and
// time; the connection is then the client's for every per-address limit
// and the log. Through real sockets, against the real server, over TLS.
const assert = require('node:assert/strict');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const { once } = require('node:events');
const { test } = require('node:test');
const { setTimeout: sleep } = require('node:timers/promises');

const { start, token_target } = require('./helpers');
const { Metrics } = require('../src/admin/metrics');
const { address_key } = require('../src/admission/address_key');
const { parse, V1_MAX } = require('../src/admission/proxy_protocol');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');
const PROXY = '127.0.0.2';
const STRANGER = '127.0.0.3';
const WRONG = token_target(undefined, 'wrong-secret-0123456789');

// A version 2 header: COMMAND (0 LOCAL, 1 PROXY), FAMILY_TRANSPORT (0x11
// TCP over IPv4, 0x21 over IPv6, 0x00 UNSPEC), the address block and TLVs.
function v2(command, family_transport, block, tlvs = Buffer.alloc(0), version = 2) {
  const fixed = Buffer.alloc(16);
  Buffer.from('0d0a0d0a000d0a515549540a', 'hex').copy(fixed);
  fixed[12] = (version << 4) | command;
  fixed[13] = family_transport;
  fixed.writeUInt16BE(block.length + tlvs.length, 14);
  return Buffer.concat([fixed, block, tlvs]);
}

// An address block: source and destination addresses (as hex), ports.
function block(source_hex, destination_hex) {
  const ports = Buffer.from('c35001bb', 'hex');
  return Buffer.concat([Buffer.from(source_hex, 'hex'), Buffer.from(destination_hex, 'hex'), ports]);
}

const V4_BLOCK = block('c6336407', '7f000001');                                   // 198.51.100.7 -> 127.0.0.1
const V6_BLOCK = block('20010db8000500000000000000000009', '00000000000000000000000000000001'); // 2001:db8:5::9 -> ::1
const MAPPED_BLOCK = block('00000000000000000000ffffcb007105', '00000000000000000000ffff7f000001'); // ::ffff:203.0.113.5
// Two TLVs, as HAProxy's send-proxy-v2 sends them (ALPN, an authority).
const TLVS = Buffer.from('01000268320200096c6f63616c686f7374', 'hex');
const UNKNOWN_107 = `PROXY UNKNOWN ${'x'.repeat(V1_MAX - 16)}\r\n`;

test('the parser: each header, whole and cut short at every byte', () => {
  const cases = [
    // [header, what parse() gives for it whole]
    ['PROXY TCP4 198.51.100.7 127.0.0.1 50000 443\r\n', { client: '198.51.100.7' }],
    ['PROXY TCP6 2001:db8::7 ::1 50000 443\r\n', { client: '2001:db8::7' }],
    ['PROXY TCP6 ::ffff:198.51.100.7 ::1 0 65535\r\n', { client: '198.51.100.7' }],
    ['PROXY UNKNOWN\r\n', { client: null }],
    ['PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n', { client: null }],
    [UNKNOWN_107, { client: null }],
    [v2(1, 0x11, V4_BLOCK), { client: '198.51.100.7' }],
    [v2(1, 0x11, V4_BLOCK, TLVS), { client: '198.51.100.7' }],
    [v2(1, 0x21, V6_BLOCK), { client: '2001:db8:5::9' }],
    [v2(1, 0x21, MAPPED_BLOCK), { client: '203.0.113.5' }],
    [v2(0, 0x00, Buffer.alloc(0)), { client: null }],               // LOCAL
    [v2(0, 0x11, V4_BLOCK), { client: null }],                      // LOCAL with addresses: not used
    [v2(1, 0x00, Buffer.alloc(0)), { client: null }],               // UNSPEC
    [v2(1, 0x31, Buffer.alloc(216)), { client: null }],             // UNIX
    [v2(1, 0x12, V4_BLOCK), { client: null }],                      // a datagram's
    // Lengths and fields at their bounds, written out.
    [`PROXY UNKNOWN ${'x'.repeat(107 - 16)}\r\n`, { client: null }],       // 107 bytes: the most
    [v2(1, 0x11, V4_BLOCK, Buffer.alloc(4096 - 16 - 12)), { client: '198.51.100.7' }], // 4096 bytes: the most taken
    [v2(1, 0x21, block('20010db8000000010001000100010001', '00000000000000000000000000000001')), { client: '2001:db8:0:1:1:1:1:1' }],
    [v2(1, 0x21, block('20010db8000000000001000000000001', '00000000000000000000000000000001')), { client: '2001:db8::1:0:0:1' }],
    // Refused.
    ['PROXY TCP4 198.51.100.7 127.0.0.1 50000 443\n', { refused: 'malformed' }],
    ['PROXY TCP4  198.51.100.7 127.0.0.1 50000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.7 127.0.0.1 50000\r\n', { refused: 'malformed' }],
    ['PROXY TCP5 198.51.100.7 127.0.0.1 50000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 2001:db8::7 127.0.0.1 50000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP6 198.51.100.7 ::1 50000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.300 127.0.0.1 50000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.7 127.0.0.1 65536 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.7 127.0.0.1 050000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.7 127.0.0.1 -1 443\r\n', { refused: 'malformed' }],
    [`PROXY UNKNOWN ${'x'.repeat(V1_MAX - 15)}\r\n`, { refused: 'too_long' }],  // 108 bytes
    [`PROXY TCP4 ${'1'.repeat(200)}`, { refused: 'too_long' }],
    [v2(1, 0x11, V4_BLOCK, Buffer.alloc(0), 1), { refused: 'malformed' }],   // version 1 in a v2 signature
    [v2(2, 0x11, V4_BLOCK), { refused: 'malformed' }],                      // command 2
    [v2(1, 0x41, V4_BLOCK), { refused: 'malformed' }],                      // family 4
    [v2(1, 0x21, V4_BLOCK), { refused: 'malformed' }],                      // IPv6 with an IPv4 block
    [v2(1, 0x11, V4_BLOCK, Buffer.alloc(5000)), { refused: 'too_long' }],
    [`PROXY UNKNOWN ${'x'.repeat(108 - 16)}\r\n`, { refused: 'too_long' }],  // 108 bytes
    ['PROXY TCP4 198.51.100.7 127.0.0.1 50000 443 \r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.7 ::1 50000 443\r\n', { refused: 'malformed' }],
    ['PROXY TCP4 198.51.100.7 127.0.0.1 50000 0443\r\n', { refused: 'malformed' }],
    [v2(1, 0x11, V4_BLOCK, Buffer.alloc(4097 - 16 - 12)), { refused: 'too_long' }],
    ['GET / HTTP/1.1\r\n', { refused: 'missing' }],
    [Buffer.from('16030100', 'hex'), { refused: 'missing' }],               // a TLS ClientHello
    ['PROXZ', { refused: 'missing' }],
  ];
  for (const [header, expected] of cases) {
    const bytes = Buffer.from(header);
    const got = parse(Buffer.concat([bytes, Buffer.from('\x16\x03\x01rest')]));
    const name = JSON.stringify(bytes.toString('latin1').slice(0, 60));
    if (expected.refused) {
      assert.equal(got.refused, expected.refused, name);
      continue;
    }
    assert.deepEqual(got, { length: bytes.length, ...expected }, name);
    // Every prefix asks for more: a header split anywhere is read whole.
    for (let n = 1; n < bytes.length; n++)
      assert.deepEqual(parse(bytes.subarray(0, n)), { need: true }, `${name} cut at ${n}`);
  }
  // Nothing after them: a version 1 line without its CRLF asks for more
  // up to 106 bytes, and is too long at 107.
  assert.deepEqual(parse(Buffer.from(`PROXY UNKNOWN ${'x'.repeat(106 - 14)}`)), { need: true });
  assert.equal(parse(Buffer.from(`PROXY UNKNOWN ${'x'.repeat(107 - 14)}`)).refused, 'too_long');
  // Too long is told from the fixed part of a version 2 header, unread.
  assert.equal(parse(v2(1, 0x11, V4_BLOCK, Buffer.alloc(5000)).subarray(0, 16)).refused, 'too_long');
});

// The value of the series NAME{result="RESULT"} in METRICS.
async function counted(metrics, result) {
  const line = (await metrics.text()).split('\n').find((l) => l.startsWith(`face_service_proxy_headers_total{result="${result}"}`));
  return line ? Number(line.split(' ').pop()) : undefined;
}

// A TCP proxy in front of the service, as nginx's stream or HAProxy is:
// it takes a client's connection on 127.0.0.9 and opens one to the service
// from PROXY, sending HEADER first, one byte at a time (SPLIT) or with the
// client's first bytes in the same write; then it relays both ways.
async function relay(service, header, split) {
  const server = net.createServer((client) => {
    client.once('data', async (first) => {
      client.pause();
      const up = net.connect({ host: '127.0.0.1', port: service.port, localAddress: PROXY });
      up.setNoDelay(true);
      up.on('error', () => client.destroy());
      client.on('error', () => up.destroy());
      up.on('close', () => client.destroy());
      await once(up, 'connect');
      if (split) {
        for (const byte of header) {
          up.write(Buffer.from([byte]));
          await sleep(1);
        }
        up.write(first);
      } else {
        up.write(Buffer.concat([header, first]));
      }
      client.pipe(up);
      up.pipe(client);
      client.resume();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.9', resolve));
  return server;
}

// TLS to PORT on 127.0.0.9 (through a relay), from LOCAL when given.
async function tls_to(service, port, host = '127.0.0.9', local) {
  const socket = tls.connect({ host, port, localAddress: local, servername: 'localhost', ca: service.ca });
  await once(socket, 'secureConnect');
  return socket;
}

// A request on TLS socket SOCKET; its status.
async function status_of(socket, target, headers = '') {
  socket.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\n${headers}Connection: close\r\n\r\n`);
  let text = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => { text += chunk; });
  await once(socket, 'end');
  return Number(text.split(' ')[1]);
}

// BYTES sent straight from LOCAL (then, unless HOLD, the sending side
// closed after ms AFTER); resolves once the service has closed the
// connection, to what it sent back.
async function closed_after(service, bytes, local, { hold = false, after = 0 } = {}) {
  const socket = net.connect({ host: '127.0.0.1', port: service.port, localAddress: local });
  await once(socket, 'connect');
  let back = '';
  socket.on('data', (chunk) => { back += chunk.toString('latin1'); });
  socket.on('error', () => {});
  const ended = once(socket, 'close');
  socket.write(bytes);
  if (!hold) {
    await sleep(after);
    socket.end();
  }
  await ended;
  return back;
}

test('behind a TCP proxy: each header\'s client counted and logged, refusals closed, counted and logged', async () => {
  const metrics = new Metrics({});
  const service = await start({
    script: SCRIPT, trusted_proxies: PROXY, proxy_protocol: true, metrics, limits: { proxy_header_ms: 400 },
  });
  const good = [
    // [what, header, one byte at a time, the client it stands for, the
    // address its wrong secret is logged under]
    ['v1 TCP4', 'PROXY TCP4 198.51.100.7 127.0.0.1 50000 443\r\n', false, '198.51.100.7'],
    ['v1 TCP4, one byte at a time', 'PROXY TCP4 198.51.100.8 127.0.0.1 50000 443\r\n', true, '198.51.100.8'],
    ['v1 TCP6', 'PROXY TCP6 2001:db8:1::7 ::1 50000 443\r\n', false, '2001:db8:1::7'],
    ['v1 TCP6, IPv4-mapped', 'PROXY TCP6 ::ffff:198.51.100.9 ::1 50000 443\r\n', false, '198.51.100.9'],
    ['v1 UNKNOWN, 107 bytes', UNKNOWN_107, false, null],
    ['v2 IPv4 with TLVs', v2(1, 0x11, block('c633640a', '7f000001'), TLVS), false, '198.51.100.10'],
    ['v2 IPv4, one byte at a time', v2(1, 0x11, block('c633640b', '7f000001'), TLVS), true, '198.51.100.11'],
    ['v2 IPv6', v2(1, 0x21, V6_BLOCK), false, '2001:db8:5::9'],
    ['v2 IPv6, IPv4-mapped', v2(1, 0x21, MAPPED_BLOCK), true, '203.0.113.5'],
    ['v2 LOCAL', v2(0, 0x00, Buffer.alloc(0)), false, null],
  ];
  const refused = [
    // [what, bytes sent, from, how, the result counted]
    ['v1 malformed', 'PROXY TCP4 198.51.100.50 127.0.0.1 50000\r\n', PROXY, {}, 'malformed'],
    ['v1 without CR', 'PROXY TCP4 198.51.100.51 127.0.0.1 50000 443\n', PROXY, {}, 'malformed'],
    ['v1 of 108 bytes', `PROXY UNKNOWN ${'y'.repeat(V1_MAX - 15)}\r\n`, PROXY, { hold: true }, 'too_long'],
    ['v1 cut short', 'PROXY TCP4 198.51.100.52 127.0', PROXY, { after: 50 }, 'truncated'],
    ['v1 too slow', 'PROXY TCP4 198.51.100.53 127.0', PROXY, { hold: true }, 'too_slow'],
    ['v2 command 2', v2(2, 0x11, block('c6336436', '7f000001')), PROXY, { hold: true }, 'malformed'],
    ['v2 oversized', v2(1, 0x11, block('c6336437', '7f000001'), Buffer.alloc(5000)), PROXY, { hold: true }, 'too_long'],
    ['v2 cut short', v2(1, 0x11, block('c6336438', '7f000001')).subarray(0, 20), PROXY, { after: 50 }, 'truncated'],
    ['no header: TLS at once', null, PROXY, {}, 'missing'],
    ['no header: HTTP', 'GET / HTTP/1.1\r\nHost: x\r\n\r\n', PROXY, { hold: true }, 'missing'],
    ['v1 from a peer not trusted', 'PROXY TCP4 198.51.100.54 127.0.0.1 50000 443\r\n', STRANGER, { hold: true }, 'untrusted'],
    ['v2 from a peer not trusted', v2(1, 0x11, block('c6336437', '7f000001')), STRANGER, { hold: true }, 'untrusted'],
  ];
  const expected = {};
  try {
    for (const [what, header, split, client] of good) {
      const proxy = await relay(service, Buffer.from(header), split);
      try {
        const socket = await tls_to(service, proxy.address().port);
        // Counted under its client once its header is read; the proxy
        // itself holds nothing of a cap.
        if (client)
          assert.equal(service.connections_of(client), 1, `${what}: open connections of ${client}`);
        assert.equal(service.connections_of(PROXY), 0, `${what}: open connections of the proxy`);
        // X-Forwarded-For is not read on a proxied connection: one source.
        assert.equal(await status_of(socket, WRONG, 'X-Forwarded-For: 192.0.2.99\r\n'), 401, what);
      } finally {
        proxy.close();
      }
      const result = client ? 'client' : 'own';
      expected[result] = (expected[result] || 0) + 1;
    }
    // A stranger's TLS is served as before, under its own address.
    const direct = await tls_to(service, service.port, '127.0.0.1', STRANGER);
    assert.equal(service.connections_of(STRANGER), 1);
    assert.equal(await status_of(direct, token_target()), 200);
    for (const [what, bytes, from, how, result] of refused) {
      let back;
      if (bytes === null) {
        const socket = tls.connect({ host: '127.0.0.1', port: service.port, localAddress: from, servername: 'localhost', ca: service.ca });
        const [error] = await once(socket, 'error');
        back = error.code;
      } else {
        back = await closed_after(service, Buffer.from(bytes), from, how);
      }
      // Closed with nothing said: there is no TLS yet to say it in.
      assert.ok(bytes === null ? back === 'ECONNRESET' : back === '', `${what}: ${back}`);
      expected[result] = (expected[result] || 0) + 1;
    }
    for (const result of ['client', 'own', 'missing', 'malformed', 'too_long', 'too_slow', 'truncated', 'untrusted'])
      assert.equal(await counted(metrics, result), expected[result] || 0, result);
    // The second's "more" line.
    await sleep(1100);
  } finally {
    await service.close();
  }
  const lines = service.logged.join('\n');
  // Each wrong secret under the client its header named, or the proxy's
  // own address for LOCAL and UNKNOWN; never the X-Forwarded-For one.
  for (const [what, , , client] of good)
    assert.ok(lines.includes(`\ntoken requests from ${address_key(client || PROXY)}: `), what);
  assert.doesNotMatch(lines, /192\.0\.2\.99/);
  assert.match(lines, /^token requests from 127\.0\.0\.2: 2 with a wrong/m);
  // Each refusal in the log once: a line of its own or counted in the
  // second's "more" line; naming the peer, never a byte of the header.
  const refusal_lines = service.logged.filter((l) => /PROXY header/.test(l));
  const told = refusal_lines.reduce((sum, l) => sum + (/^(\d+) more/.exec(l) ? Number(RegExp.$1) : 1), 0);
  assert.equal(told, refused.length, refusal_lines.join('\n'));
  for (const line of refusal_lines) {
    assert.match(line, /^(PROXY header from 127\.0\.0\.[23] refused \((malformed|too_long|too_slow|truncated|missing|untrusted)\): .*; closed|\d+ more PROXY headers refused in the same second)$/);
    assert.doesNotMatch(line, /198\.51\.100|TCP4|UNKNOWN|GET|yyy/);
  }
});

test('a proxy\'s clients each within their own cap; a stranger counted as itself', async () => {
  const service = await start({
    script: SCRIPT, trusted_proxies: PROXY, proxy_protocol: true, max_connections_per_address: 2,
  });
  const open = [];
  try {
    const through = async (client) => {
      const proxy = await relay(service, Buffer.from(`PROXY TCP4 ${client} 127.0.0.1 50000 443\r\n`), false);
      open.push(proxy);
      const socket = await tls_to(service, proxy.address().port);
      open.push(socket);
      return socket;
    };
    // Five clients, five connections from one proxy: each its own.
    const many = [];
    for (let i = 1; i <= 5; i++)
      many.push(await through(`198.51.100.${i}`));
    // The third of one client is past its cap, as if it came straight.
    const one = [await through('203.0.113.1'), await through('203.0.113.1'), await through('203.0.113.1')];
    assert.equal(service.connections_of('203.0.113.1'), 3);
    assert.deepEqual(await Promise.all(one.map((s) => status_of(s, token_target()))), [200, 200, 503]);
    assert.deepEqual(await Promise.all(many.map((s) => status_of(s, token_target()))), [200, 200, 200, 200, 200]);
    // A stranger past its cap is told to wait: it gains nothing from the
    // proxy's connections, nor they from its.
    const strangers = [];
    for (let i = 0; i < 3; i++)
      strangers.push(await tls_to(service, service.port, '127.0.0.1', STRANGER));
    assert.deepEqual(await Promise.all(strangers.map((s) => status_of(s, token_target()))), [200, 200, 503]);
  } finally {
    for (const thing of open)
      (thing.destroy || thing.close).call(thing);
    await service.close();
  }
});

// A proxied connection takes one place of all, as one straight from its
// client does: with 4 places (one of them the newcomers'), a client may
// hold three through the proxy. A connect-and-close from the proxy (a TCP
// health check) is no refusal: neither counted nor logged; a header from
// a stranger is closed at once.
test('behind a TCP proxy: a client\'s connections take the places of all as straight ones do; a health check is no refusal', async () => {
  const metrics = new Metrics({});
  const service = await start({
    script: SCRIPT, trusted_proxies: PROXY, proxy_protocol: true, max_connections: 4, max_connections_per_address: 10, metrics,
    limits: { first_request_ms: 60e3 },
  });
  const open = [];
  try {
    const proxy = await relay(service, Buffer.from('PROXY TCP4 198.51.100.7 127.0.0.1 50000 443\r\n'), false);
    open.push(proxy);
    const sockets = [];
    for (let i = 0; i < 3; i++) {
      sockets.push(await tls_to(service, proxy.address().port));
      open.push(sockets[i]);
    }
    assert.equal(service.connections_of('198.51.100.7'), 3);
    assert.deepEqual(await Promise.all(sockets.map((s) => status_of(s, token_target()))), [200, 200, 200]);
    const check = net.connect({ host: '127.0.0.1', port: service.port, localAddress: PROXY });
    await once(check, 'connect');
    check.end();
    await once(check, 'close');
    await sleep(100);
    assert.equal(await counted(metrics, 'silent'), undefined);
    // A stranger's header is closed when it is seen, not at the deadline.
    const closed = closed_after(service, Buffer.from('PROXY TCP4 198.51.100.8 127.0.0.1 50000 443\r\n'), STRANGER, { hold: true });
    assert.equal(await Promise.race([closed, sleep(5e3, 'still open', { ref: false })]), '');
    assert.equal(await counted(metrics, 'untrusted'), 1);
  } finally {
    for (const thing of open)
      (thing.destroy || thing.close).call(thing);
    await service.close();
  }
  assert.deepEqual(service.logged.filter((l) => /PROXY header/.test(l)).map((l) => l.replace(/:.*/, '')),
    ['PROXY header from 127.0.0.3 refused (untrusted)']);
});

// On a listener of both families: a proxy on IPv6, and one on IPv4 whose
// peer address is IPv4-mapped, each trusted and each read.
test('a trusted proxy on IPv6 and one on IPv4 of a listener of both families', async () => {
  const service = await start({ script: SCRIPT, trusted_proxies: `::1, ${PROXY}`, proxy_protocol: true, listen: '::' });
  try {
    const cases = [
      // [the proxy's address, the one it connects to, the header, its client]
      ['::1', '::1', 'PROXY TCP6 2001:db8:7::1 ::1 50000 443\r\n', '2001:db8:7::1'],
      ['::1', '::1', v2(1, 0x11, V4_BLOCK), '198.51.100.7'],
      [PROXY, '127.0.0.1', 'PROXY TCP4 198.51.100.70 127.0.0.1 50000 443\r\n', '198.51.100.70'],
    ];
    for (const [from, to, header, client] of cases) {
      const raw = net.connect({ host: to, port: service.port, localAddress: from });
      await once(raw, 'connect');
      raw.write(Buffer.from(header));
      const socket = tls.connect({ socket: raw, servername: 'localhost', ca: service.ca });
      await once(socket, 'secureConnect');
      assert.equal(service.connections_of(client), 1, `${from}: ${client}`);
      assert.equal(await status_of(socket, token_target()), 200);
    }
    // A stranger, IPv4-mapped here, sending a header is closed all the same.
    assert.equal(await closed_after(service, Buffer.from('PROXY TCP4 198.51.100.71 127.0.0.1 1 2\r\n'), STRANGER, { hold: true }), '');
    assert.equal(service.connections_of('198.51.100.71'), 0);
  } finally {
    await service.close();
  }
});

test('the PROXY protocol off: a header is not read, from anyone', async () => {
  const service = await start({ script: SCRIPT, trusted_proxies: PROXY });
  try {
    const proxy = await relay(service, Buffer.from('PROXY TCP4 198.51.100.7 127.0.0.1 50000 443\r\n'), false);
    try {
      const socket = tls.connect({ host: '127.0.0.9', port: proxy.address().port, servername: 'localhost', ca: service.ca });
      const [error] = await once(socket, 'error');
      assert.ok(error, 'TLS through a header the service does not read');
    } finally {
      proxy.close();
    }
    // X-Forwarded-For from the trusted proxy is read, as before.
    const socket = await tls_to(service, service.port, '127.0.0.1', PROXY);
    assert.equal(await status_of(socket, WRONG, 'X-Forwarded-For: 192.0.2.99\r\n'), 401);
  } finally {
    await service.close();
  }
  assert.match(service.logged.join('\n'), /^token requests from 192\.0\.2\.99: /m);
});

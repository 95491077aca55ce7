'use strict';
// Connections under a flood from one address: its cap, the others still
// served, and the deadline for a connection's handshake and first headers.
// Every address of 127.0.0.0/8 is on loopback: a client bound to
// 127.0.0.2 stands for a second machine.
const assert = require('node:assert/strict');
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');
const { test } = require('node:test');

const { start, token_target, match_body, MATCH } = require('./helpers');
const { DEFAULTS } = require('../src/admission/limits');
const { png_declaring } = require('./bombs');
const { request_from } = require('./from_address');
const { Connections, reserve_of } = require('../src/admission/connections');
const { EventEmitter } = require('node:events');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');
const tick = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, condition, ms = 5000) {
  for (let waited = 0; waited < ms; waited += 10) {
    if (condition())
      return;
    await tick(10);
  }
  assert.fail(`never came true: ${what}`);
}

// COUNT plain TCP connections from 127.0.0.1 that say nothing, each opened
// again as soon as it is closed, until stop(); closed() counts how many
// the service closed.
function flood(service, count) {
  let stopped = false;
  let closed = 0;
  const sockets = new Set();
  const open = () => {
    if (stopped)
      return;
    const socket = net.connect({ host: '127.0.0.1', port: service.port, localAddress: '127.0.0.1' });
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (!stopped) {
        closed++;
        setTimeout(open, 5);
      }
    });
  };
  for (let i = 0; i < count; i++)
    open();
  return {
    closed: () => closed,
    stop: () => { stopped = true; for (const s of sockets) s.destroy(); },
  };
}

test('one address past its cap is taken and told to wait, never closed before TLS, and another address gets its token and comparison meanwhile', async () => {
  // At the defaults: 60 bare connections past the cap, from one address.
  const count = DEFAULTS.max_connections_per_address + 60;
  const service = await start({ script: SCRIPT });
  const attack = flood(service, count);
  try {
    await until('the flood all taken', () => service.server.stats().connections === count);
    const body = match_body(png_declaring(64, 64), png_declaring(64, 64));
    for (let round = 0; round < 3; round++) {
      const issued = await request_from('127.0.0.2', service, 'GET', token_target());
      assert.equal(issued.status, 200);
      const compared = await request_from('127.0.0.2', service, 'POST', `${MATCH}?access_token=${issued.body.access_token}`, body);
      assert.deepEqual([compared.status, compared.body.error_msg], [200, 'SUCCESS']);
    }
    // Those past the cap are kept for their first request, to be answered.
    assert.equal(attack.closed(), 0);
    assert.equal(service.server.stats().refusals.told_to_wait, 60);
  } finally {
    attack.stop();
    await service.close();
  }
});

// A stand-in for an accepted socket from ADDRESS.
function fake_socket(address) {
  const socket = new EventEmitter();
  socket.remoteAddress = address;
  socket.destroyed = false;
  socket.destroy = () => {
    if (!socket.destroyed) {
      socket.destroyed = true;
      socket.emit('close');
    }
  };
  return socket;
}

// Connections from a list of addresses, in order, against a Connections
// of PER_ADDRESS 4 and MAX 64 (16 kept for newcomers): what each got.
function outcomes(addresses, options = {}) {
  const connections = new Connections({ per_address: 4, max: 64, first_request_ms: 60e3, ...options });
  const got = addresses.map((address) => {
    const socket = fake_socket(address);
    if (!connections.accept(socket))
      return 'closed';
    return connections.past_bounds(socket) ? 'wait' : 'in';
  });
  connections.close_all();
  return got;
}

const repeat = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const tally = (got) => got.reduce((t, g) => ({ ...t, [g]: (t[g] || 0) + 1 }), {});

test('connections past a cap are told to wait until only the newcomers\' share is left; a /64, a /56 and a /48 each have a cap', () => {
  const cases = [
    // [what, addresses, tally, of them the last few]
    ['an address past its cap waits, never closed while places last', repeat(20, () => '10.0.0.1'), { in: 4, wait: 16 }],
    ['past the places outside the share, closed', repeat(60, () => '10.0.0.1'), { in: 4, wait: 44, closed: 12 }],
    ['any address of a /64 is the same caller', repeat(6, (i) => `2001:db8:1:2::${i + 1}`).concat(['2001:DB8:1:2:a:b:c:d']), { in: 4, wait: 3 }],
    ['each /64 of a /56 has its own four, the /56 eight', repeat(12, (i) => `2001:db8:1:${i >> 2}::${i + 1}`), { in: 8, wait: 4 }],
    ['a /48 holds sixteen, however many /64s it spreads over', repeat(40, (i) => `2001:db8:7:${(i * 0x100).toString(16)}::1`), { in: 16, wait: 24 }],
    ['IPv4 addresses are each their own', repeat(12, (i) => `10.0.0.${i >> 1}`), { in: 12 }],
  ];
  for (const [what, addresses, expected] of cases)
    assert.deepEqual(tally(outcomes(addresses)), expected, what);
  // The caps of a /56 and a /48 may be set.
  assert.deepEqual(tally(outcomes(repeat(12, (i) => `2001:db8:1:${i >> 2}::1`), { per_56: 5, per_48: 6 })), { in: 5, wait: 7 });
});

// A /48 spread over many /64s does not take the newcomers' share: a new
// caller from elsewhere still gets in, within its own cap.
test('a /48 of many /64s fills no more than the places outside the share; a newcomer still gets in', () => {
  const connections = new Connections({ per_address: 256, max: 2048, first_request_ms: 60e3 });
  try {
    let closed = 0;
    for (let i = 0; i < 4096; i++) {
      const socket = fake_socket(`2001:db8:99:${i.toString(16)}::1`);
      if (!connections.accept(socket))
        closed++;
    }
    assert.equal(connections.open.size, 2048 - reserve_of(2048));
    assert.equal(closed, 4096 - connections.open.size);
    for (const address of ['192.0.2.1', '2001:db8:100::1', '192.0.2.2']) {
      const socket = fake_socket(address);
      assert.ok(connections.accept(socket) && !connections.past_bounds(socket), address);
    }
  } finally {
    connections.close_all();
  }
});

test('no few addresses fill all the places: a share is kept for addresses that hold none', () => {
  const max = 64;
  const connections = new Connections({ per_address: max, max, first_request_ms: 60e3 });
  try {
    // Three addresses take all they may: the places less the share kept,
    // and one each of that share (the first connection of an address).
    let held = 0;
    for (const address of ['10.0.0.1', '10.0.0.2', '10.0.0.3'])
      for (let i = 0; i < max; i++) {
        const socket = fake_socket(address);
        if (connections.accept(socket) && !connections.past_bounds(socket))
          held++;
      }
    assert.equal(held, max - reserve_of(max) + 2);
    // Every new address still gets a place, for the rest of the share.
    const newcomers = Array.from({ length: reserve_of(max) }, (_, i) => {
      const socket = fake_socket(`10.1.0.${i + 1}`);
      return connections.accept(socket) && !connections.past_bounds(socket);
    });
    assert.deepEqual(newcomers, [...Array(reserve_of(max) - 2).fill(true), false, false]);
  } finally {
    connections.close_all();
  }
});

test('a connection that has not sent its first headers by the deadline is closed; one that has is left alone', async () => {
  const service = await start({ script: SCRIPT, limits: { first_request_ms: 400, headers_ms: 4000, request_ms: 5000, check_ms: 100 } });
  try {
    const closed_after = (socket) => new Promise((resolve) => {
      const opened = Date.now();
      socket.on('error', () => {});
      socket.on('close', () => resolve(Date.now() - opened));
    });
    // Plain TCP, silent: never even starts its handshake.
    const silent = net.connect({ host: '127.0.0.1', port: service.port });
    // TLS done, then the headers a byte at a time, never finished.
    const trickler = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca },
      () => trickler.write('GET /oauth/2.0/token HTTP/1.1\r\nHost: localhost\r\nX-Slow: '));
    const trickle = setInterval(() => trickler.write('a'), 50);
    const results = await Promise.all([closed_after(silent), closed_after(trickler)]);
    clearInterval(trickle);
    for (const ms of results)
      assert.ok(ms >= 350 && ms < 2000, `closed after ${ms} ms`);
    // A request whose headers came in time, whose body is slow, goes on.
    const issued = await request_from('127.0.0.1', service, 'GET', token_target());
    const req = https.request({
      host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca, method: 'POST', agent: false,
      path: `${MATCH}?access_token=${issued.body.access_token}`, headers: { 'Content-Type': 'application/json', 'Content-Length': 4 },
    });
    const answered = new Promise((resolve, reject) => {
      req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
      req.on('error', reject);
    });
    req.flushHeaders();
    for (const byte of '[1]') {
      await tick(300);
      req.write(byte);
    }
    await tick(300);
    req.end(' ');
    assert.equal(await answered, 400);
  } finally {
    await service.close();
  }
});

test('a caller past its address\'s cap is answered 503 with Retry-After, on the token and the match endpoints alike', async () => {
  const service = await start({ script: SCRIPT, max_connections_per_address: 2 });
  const idle = [];
  try {
    const access = (await request_from('127.0.0.1', service, 'GET', token_target())).body.access_token;
    // Two connections held open, TLS done, no request yet.
    for (let i = 0; i < 2; i++)
      idle.push(await new Promise((resolve) => {
        const socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, () => resolve(socket));
        socket.on('error', () => {});
      }));
    await until('both held', () => service.connections_of('127.0.0.1') === 2);
    const issued = await request_from('127.0.0.1', service, 'GET', token_target());
    assert.deepEqual([issued.status, issued.body], [503,
      { error: 'temporarily_unavailable', error_description: 'too many connections from this address; try again later' }]);
    assert.match(issued.headers['retry-after'], /^[1-9]\d*$/);
    const body = match_body(png_declaring(64, 64), png_declaring(64, 64));
    const compared = await request_from('127.0.0.1', service, 'POST', `${MATCH}?access_token=${access}`, body);
    assert.deepEqual([compared.status, compared.body.error_code], [503, 4]);
    assert.match(compared.headers['retry-after'], /^[1-9]\d*$/);
    // Another address is served meanwhile; and this one once a place frees.
    assert.equal((await request_from('127.0.0.2', service, 'GET', token_target())).status, 200);
    idle.pop().destroy();
    await until('a place free', () => service.connections_of('127.0.0.1') === 1);
    assert.equal((await request_from('127.0.0.1', service, 'GET', token_target())).status, 200);
  } finally {
    for (const socket of idle)
      socket.destroy();
    await service.close();
  }
});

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
const { png_declaring } = require('./bombs');
const { request_from } = require('./from_address');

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

test('one address past its cap is closed at once, and another address gets its token and comparison meanwhile', async () => {
  const cap = 8;
  const service = await start({ script: SCRIPT, max_connections: 2 * cap, max_connections_per_address: cap });
  const attack = flood(service, 3 * cap);
  try {
    const from_flood = () => service.server.stats().connections;
    await until('the flooding address at its cap', () => from_flood() === cap && attack.closed() > 2 * cap);
    const body = match_body(png_declaring(64, 64), png_declaring(64, 64));
    for (let round = 0; round < 3; round++) {
      const issued = await request_from('127.0.0.2', service, 'GET', token_target());
      assert.equal(issued.status, 200);
      const compared = await request_from('127.0.0.2', service, 'POST', `${MATCH}?access_token=${issued.body.access_token}`, body);
      assert.deepEqual([compared.status, compared.body.error_msg], [200, 'SUCCESS']);
    }
    // The flood kept at its cap all along, its extra connections closed
    // as they came; one line in the log for a second of them.
    await until('the other address gone', () => service.server.stats().connections === cap);
    await until('the refusals logged', () => service.logged.some((l) =>
      /^connections from 127\.0\.0\.1 refused: \d+ past its cap of 8 open at once$/.test(l)), 3000);
  } finally {
    attack.stop();
    await service.close();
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

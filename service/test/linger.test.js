'use strict';
// A reply sent before the body has been read: the rest of the body is read
// and dropped before the connection closes, so that a client still sending
// (over HTTP/1.0, or with Connection: close, as a balancer sends) never has
// its send fail and always gets the reply.
const assert = require('node:assert/strict');
const { EventEmitter } = require('node:events');
const path = require('node:path');
const tls = require('node:tls');
const { test } = require('node:test');

const { start, token, MATCH } = require('./helpers');
const { linger: linger_on, stats: linger_stats } = require('../src/http/linger');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

// HEAD and then BODY (a Buffer) over a connection of its own, written in
// pieces as the connection takes them; resolves once the service has
// closed it to { sent (all of the body written), error (of the sending),
// answer (what came back) }.
function send_all(service, head, body) {
  return new Promise((resolve) => {
    const answer = [];
    let error = null;
    let sent = false;
    const socket = tls.connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca }, async () => {
      socket.write(head);
      const piece = 256 << 10;
      for (let at = 0; at < body.length && !socket.destroyed; at += piece)
        if (!socket.write(body.subarray(at, at + piece)))
          await new Promise((r) => { socket.once('drain', r); socket.once('close', r); });
      if (!socket.destroyed)
        socket.write('', () => { sent = !error; });
    });
    socket.on('data', (c) => answer.push(c));
    socket.on('error', (e) => { error = e; });
    socket.on('close', () => resolve({ sent, error, answer: Buffer.concat(answer).toString() }));
  });
}

test('a body refused before it is read is read to its end before the close, over HTTP/1.0 and with Connection: close', async () => {
  // The rows' 120 MB come one after another at loopback's speed: past the
  // budget for all drains (its own test is below).
  const service = await start({ script: SCRIPT, max_body: 20 << 20, limits: { drain_bytes_per_second: 1 << 30 } });
  try {
    const access = await token(service);
    const size = 12 << 20;
    const body = Buffer.concat([Buffer.from('[{"image": "'), Buffer.alloc(size, 'A'), Buffer.from('", "image_type": "BASE64"}, {}]')]);
    // Nested past the checker's limit at its start: refused at that byte.
    const deep = Buffer.concat([Buffer.alloc(17, '['), body.subarray(17)]);
    const rows = [
      // target, expected status line, error code, body
      [MATCH, 401, 1, body],
      [`${MATCH}?access_token=1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA`, 401, 2, body],
      ['/elsewhere', 404, 60, body],
      [`${MATCH}?access_token=${access}&access_token=${access}`, 400, 5, body],
      [`${MATCH}?access_token=${access}`, 400, 11, deep],
    ];
    for (const [version, connection] of [['1.0', ''], ['1.1', 'Connection: close\r\n']]) {
      for (const [target, status, code, body] of rows) {
        const head = `POST ${target} HTTP/${version}\r\nHost: localhost\r\n${connection}` +
          `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`;
        const { sent, error, answer } = await send_all(service, head, body);
        const name = `HTTP/${version} ${connection.trim()} ${target.slice(0, 40)}`;
        assert.equal(error, null, `${name}: ${error}`);
        assert.ok(sent, `${name}: the body was not all sent`);
        assert.match(answer, new RegExp(`^HTTP/1\\.1 ${status} `), name);
        assert.match(answer, new RegExp(`"error_code":${code},`), name);
      }
    }
    const { linger } = service.server.stats();
    assert.ok(linger.read_to_end >= 10, JSON.stringify(linger));
  } finally {
    await service.close();
  }
});

test('a body refused early is cut once the most that may be dropped has come, counted over all its pieces', () => {
  let closed = 0;
  const socket = Object.assign(new EventEmitter(), { destroyed: false, destroySoon: () => { closed++; } });
  const req = Object.assign(new EventEmitter(), { complete: false, socket, resume() {} });
  const cut_before = linger_stats.cut_at_limit;
  linger_on(req, { shouldKeepAlive: true }, 100, 60e3);
  // The reply has gone out; the connection waits for the body.
  socket.destroySoon();
  assert.equal(closed, 0);
  for (let i = 0; i < 10; i++)
    socket.emit('data', Buffer.alloc(10));
  assert.equal(closed, 0, 'closed with no more than the most come');
  socket.emit('data', Buffer.alloc(10));
  assert.equal(closed, 1, 'not closed once more than the most had come in small pieces');
  assert.equal(linger_stats.cut_at_limit, cut_before + 1);
  socket.emit('close');
});

test('all lingering connections together drop no more than the budget a second; past it each is cut at once', () => {
  const { Drain } = require('../src/http/linger');
  let now = 0;
  const drain = new Drain(100, () => now);
  const lingering = () => {
    const conn = { closed: 0 };
    const socket = Object.assign(new EventEmitter(), { destroyed: false, destroySoon: () => { conn.closed++; } });
    const req = Object.assign(new EventEmitter(), { complete: false, socket, resume() {} });
    linger_on(req, { shouldKeepAlive: true }, 1 << 20, 60e3, drain);
    socket.destroySoon();
    conn.send = (bytes) => socket.emit('data', Buffer.alloc(bytes));
    conn.socket = socket;
    return conn;
  };
  const cut_before = linger_stats.cut_over_budget;
  const [a, b, c] = [lingering(), lingering(), lingering()];
  // [connection, bytes, the second it comes at, closed after it]
  const steps = [[a, 60, 0, 0], [b, 30, 0, 0], [b, 20, 0, 1], [a, 10, 0, 0], [c, 50, 0.5, 0], [a, 40, 0.5, 1], [c, 90, 1.5, 0]];
  for (const [conn, bytes, second, closed] of steps) {
    now = second * 1000;
    conn.send(bytes);
    assert.equal(conn.closed, closed, `${bytes} bytes at ${second} s`);
  }
  assert.equal(linger_stats.cut_over_budget, cut_before + 2);
  for (const conn of [a, b, c])
    conn.socket.emit('close');
});

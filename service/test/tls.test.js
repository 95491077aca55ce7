'use strict';
// What TLS the service speaks, asked of it by openssl s_client: TLS 1.2
// with ECDHE and authenticated encryption only, TLS 1.3, nothing older,
// and no renegotiation.
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { test, before, after } = require('node:test');

const { start } = require('./helpers');

const SCRIPT = path.join(__dirname, 'fixtures', 'scripted-worker.js');

let service;
before(async () => { service = await start({ script: SCRIPT }); });
after(() => service.close());

// Runs s_client with ARGS, writing each of LINES to it 300 ms apart;
// resolves to { code, output }.
function s_client(args, lines = []) {
  return new Promise((resolve) => {
    const child = execFile('openssl', ['s_client', '-connect', `127.0.0.1:${service.port}`, '-servername', 'localhost', ...args],
      { timeout: 10e3 }, (error, stdout, stderr) => resolve({ code: error ? error.code : 0, output: stdout + stderr }));
    child.stdin.on('error', () => {});
    const write = (rest) => {
      if (rest.length === 0)
        return setTimeout(() => child.stdin.end(), 300);
      child.stdin.write(rest[0]);
      setTimeout(() => write(rest.slice(1)), 300);
    };
    write(lines);
  });
}

test('suites offered: the ECDHE AEAD ones of TLS 1.2 and those of TLS 1.3 are taken, the rest refused', async () => {
  const rows = [
    // version, suite, taken
    ['-tls1_2', 'ECDHE-ECDSA-AES128-GCM-SHA256', true],
    ['-tls1_2', 'ECDHE-ECDSA-AES256-GCM-SHA384', true],
    ['-tls1_2', 'ECDHE-ECDSA-CHACHA20-POLY1305', true],
    ['-tls1_2', 'ECDHE-ECDSA-AES128-SHA', false],
    ['-tls1_2', 'ECDHE-ECDSA-AES256-SHA', false],
    ['-tls1_2', 'ECDHE-ECDSA-AES128-SHA256', false],
    ['-tls1_2', 'ECDHE-ECDSA-AES256-SHA384', false],
    ['-tls1_2', 'ECDHE-ECDSA-AES128-CCM8', false],
    ['-tls1_2', 'ECDHE-ECDSA-AES256-CCM', false],
    ['-tls1_2', 'ECDHE-ECDSA-ARIA128-GCM-SHA256', false],
    ['-tls1_2', 'ECDHE-ECDSA-CAMELLIA128-SHA256', false],
    ['-tls1_3', 'TLS_AES_128_GCM_SHA256', true],
    ['-tls1_3', 'TLS_AES_256_GCM_SHA384', true],
    ['-tls1_3', 'TLS_CHACHA20_POLY1305_SHA256', true],
    ['-tls1_3', 'TLS_AES_128_CCM_SHA256', false],
    ['-tls1_1', 'DEFAULT@SECLEVEL=0', false],
    ['-tls1', 'DEFAULT@SECLEVEL=0', false],
  ];
  for (const [version, suite, taken] of rows) {
    const option = suite.startsWith('TLS_') ? '-ciphersuites' : '-cipher';
    const { code, output } = await s_client([version, option, suite]);
    const agreed = (output.match(/Cipher is (\S+)/) || [])[1];
    if (taken) {
      assert.equal(code, 0, `${version} ${suite}: ${output}`);
      assert.equal(agreed, suite, `${version} ${suite}`);
    } else {
      assert.notEqual(code, 0, `${version} ${suite}: taken`);
      assert.ok(agreed === undefined || agreed === '(NONE)', `${version} ${suite}: ${agreed}`);
    }
  }
});

test('a client that asks to renegotiate a TLS 1.2 session is refused', async () => {
  // "R" on its own line makes s_client renegotiate; the GET after it is
  // answered only if the renegotiation was let through.
  const { code, output } = await s_client(['-tls1_2'],
    ['R\n', 'GET /oauth/2.0/token HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n']);
  assert.match(output, /RENEGOTIATING/);
  assert.match(output, /no renegotiation/);
  assert.doesNotMatch(output, /HTTP\/1\.1/);
  assert.notEqual(code, 0);
});

// A ticket's key would live as long as the process: no ticket sealed with
// it is handed out, under either version, first or on a resumed session.
// TLS 1.3 always sends one: without sealed tickets OpenSSL's holds only
// the 32-byte id of an entry in the server's cache (whose entries expire);
// a sealed one carries the whole session, encrypted, and is far longer.
test('no sealed session ticket is handed out, TLS 1.2 or 1.3', async () => {
  const tls = require('node:tls');
  const connect = (version, session) => new Promise((resolve, reject) => {
    const socket = tls.connect({
      host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca,
      minVersion: version, maxVersion: version, session,
    });
    let got;
    let ticket;
    socket.on('session', (s) => { got = s; });
    socket.on('secureConnect', () => {
      ticket = socket.getTLSTicket();
      socket.write('GET /oauth/2.0/token HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
    });
    // A TLS 1.3 ticket comes after the handshake.
    socket.on('data', () => { ticket = ticket || socket.getTLSTicket(); });
    socket.on('error', reject);
    socket.on('close', () => resolve({ ticket, reused: socket.isSessionReused(), session: got || socket.getSession() }));
  });
  for (const version of ['TLSv1.2', 'TLSv1.3']) {
    const first = await connect(version);
    const again = await connect(version, first.session);
    for (const { ticket } of [first, again])
      assert.ok(ticket === undefined || (version === 'TLSv1.3' && ticket.length <= 32),
        `${version}: a ticket of ${ticket && ticket.length} bytes was handed out`);
  }
});

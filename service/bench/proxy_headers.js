#!/usr/bin/env node
'use strict';
// bench/proxy_headers.js [--connections N] [--runs R]: what PROXY protocol
// headers that never finish cost an instance (FACE_SERVICE_PROXY_PROTOCOL
// on, 127.0.0.2 its trusted proxy). N connections from the proxy each send
// the costliest header the service holds, a version 2 one declaring 4096
// bytes, all but its last byte, and then nothing; meanwhile a caller
// behind the proxy takes tokens through a whole header. Reported: the
// process tree's memory (VmRSS summed) idle, at its peak while they are
// held and after they are closed at the header deadline, the CPU used,
// how many the service closed and when, and the caller's token times.
const net = require('node:net');
const tls = require('node:tls');
const { once } = require('node:events');

const common = require('./common');

const { option } = common.options();
const CONNECTIONS = Number(option('connections', 1500));
const RUNS = Number(option('runs', 2));
const PROXY = '127.0.0.2';

// A version 2 header of 4096 bytes in all, naming 198.51.100.X, without
// its last byte.
function stalled_header(x) {
  const header = Buffer.alloc(4096);
  Buffer.from('0d0a0d0a000d0a515549540a', 'hex').copy(header);
  header[12] = 0x21;
  header[13] = 0x11;
  header.writeUInt16BE(4096 - 16, 14);
  Buffer.from([198, 51, 100, x & 0xff, 127, 0, 0, 1, 0xc3, 0x50, 0x01, 0xbb]).copy(header, 16);
  // One TLV of no known type holding the rest, as the spec allows.
  header[28] = 0xe0;
  header.writeUInt16BE(4096 - 31, 29);
  return header.subarray(0, 4095);
}

// A token through a whole header, as a client behind the proxy: ms.
async function proxied_token(service, x) {
  const started = process.hrtime.bigint();
  const raw = net.connect({ host: '127.0.0.1', port: service.port, localAddress: PROXY });
  await once(raw, 'connect');
  raw.write(`PROXY TCP4 203.0.113.${x} 127.0.0.1 50000 443\r\n`);
  const socket = tls.connect({ socket: raw, servername: 'localhost', ca: service.ca });
  await once(socket, 'secureConnect');
  socket.write(`GET ${common.token_target()} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`);
  let text = '';
  socket.on('data', (c) => { text += c; });
  await once(socket, 'end');
  if (!text.startsWith('HTTP/1.1 200'))
    throw new Error(`the caller behind the proxy got ${text.split('\r\n')[0]}`);
  return Number(process.hrtime.bigint() - started) / 1e6;
}

async function run(number) {
  const service = await common.start_service({
    env: { FACE_SERVICE_TRUSTED_PROXIES: PROXY, FACE_SERVICE_PROXY_PROTOCOL: 'on', FACE_SERVICE_WORKERS: '1',
      FACE_SERVICE_MAX_CONNECTIONS: String(CONNECTIONS + 100) },
  });
  try {
    await common.sleep(1000);
    const idle = common.proc(service.pid);
    const quiet = [];
    for (let i = 0; i < 10; i++)
      quiet.push(await proxied_token(service, 1 + i));
    common.reset_peak(service.pid);
    const started = Date.now();
    const closed_at = [];
    const sockets = [];
    for (let i = 0; i < CONNECTIONS; i++) {
      const socket = net.connect({ host: '127.0.0.1', port: service.port, localAddress: PROXY });
      socket.on('error', () => {});
      socket.on('close', () => closed_at.push(Date.now() - started));
      socket.once('connect', () => socket.write(stalled_header(i)));
      sockets.push(socket);
    }
    while (sockets.some((s) => s.connecting))
      await common.sleep(20);
    const opened_ms = Date.now() - started;
    await common.sleep(500);
    const held = common.proc(service.pid);
    const busy = [];
    for (let i = 0; i < 10; i++)
      busy.push(await proxied_token(service, 100 + i));
    // The header deadline is 5 s from each connection.
    while (closed_at.length < CONNECTIONS && Date.now() - started < 30e3)
      await common.sleep(100);
    await common.sleep(2000);
    const after = common.proc(service.pid);
    const by_service = closed_at.length;
    console.log(`run ${number}: ${CONNECTIONS} connections holding 4095 of a 4096-byte header, opened in ${opened_ms} ms; ` +
      `closed by the service: ${by_service}, the last at ${(Math.max(...closed_at) / 1000).toFixed(1)} s`);
    console.log(`  tree RSS: idle ${idle.rss.toFixed(1)} MB, held ${held.rss.toFixed(1)} MB ` +
      `(peak ${held.peak.toFixed(1)} MB: ${(((held.peak - idle.rss) * common.MB) / CONNECTIONS / 1024).toFixed(1)} KB a connection ` +
      `over idle), after ${after.rss.toFixed(1)} MB; CPU ${(after.cpu - idle.cpu).toFixed(2)} s`);
    console.log(`  a caller's token through a header, ms: quiet ${common.median_range(quiet, 1)}, ` +
      `with them held ${common.median_range(busy, 1)}`);
    for (const s of sockets)
      s.destroy();
  } finally {
    await service.stop();
  }
}

(async () => {
  for (let i = 1; i <= RUNS; i++)
    await run(i);
})().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

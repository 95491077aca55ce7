'use strict';
// Run by prefixes.test.js inside a network namespace of its own (see
// v6_namespace.js): the service's own program (bin/face-service.js of
// FACE_SERVICE_UNDER_TEST, by default this one) listening on :: with 64
// connection places, and real sockets from many /64s of one /48. Prints
// what each client saw as one line of JSON; asserts nothing itself.
const https = require('node:https');
const net = require('node:net');
const path = require('node:path');

const { run_service, token_target, CLIENT_SECRET } = require('./helpers');
const { set_up } = require('./v6_namespace');

const MAX = 64;
const CROWD = 128;
const GUESSERS = 40;
const GUESSES = 10; // each /64's whole allowance
const site = (n) => `2001:db8:1:${n.toString(16)}::1`;   // the crowd's /48
const guesser = (n) => `2001:db8:3:${(n << 8).toString(16)}::1`; // a /56 each, of a guessing /48
const NEWCOMER = '2001:db8:2::1';

// A token request from FROM (to ::1, or 127.0.0.1 for an IPv4 address) on
// AGENT's connection or one of its own: its status, or the error's code.
function ask(service, from, secret, agent = false) {
  return new Promise((resolve) => {
    const req = https.request({
      host: from.includes(':') ? '::1' : '127.0.0.1', port: service.port, localAddress: from,
      servername: 'localhost', ca: service.ca, path: token_target(undefined, secret), agent, timeout: 10e3,
    }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', (error) => resolve(error.code || error.message));
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.end();
  });
}

async function main() {
  const dir = path.resolve(process.env.FACE_SERVICE_UNDER_TEST || path.join(__dirname, '..'));
  const addresses = [...Array.from({ length: CROWD }, (_, n) => site(n)), ...Array.from({ length: GUESSERS }, (_, n) => guesser(n)), NEWCOMER];
  set_up(addresses);
  const service = run_service({
    FACE_SERVICE_ADDRESS: '::', FACE_SERVICE_MAX_CONNECTIONS: String(MAX), FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '1',
    // The global budget out of the way: the /48's own allowance is the one looked at.
    FACE_SERVICE_FAILURES_GLOBAL_PER_SECOND: '1000',
  }, [], path.join(dir, 'bin', 'face-service.js'));
  const outcome = {};
  try {
    service.port = Number((await Promise.race([service.saw(/listening on https:\/\/\S*:(\d+)\s/),
      service.ended.then(() => { throw new Error(`the service ended:\n${service.log}`); })]))[1]);

    // Bare connections from the crowd, held open (the service closes
    // those it does not take at once; the others at their deadline).
    const crowd = Array.from({ length: CROWD }, (_, n) => {
      const socket = net.connect({ host: '::1', port: service.port, localAddress: site(n) });
      socket.on('error', () => {});
      return socket;
    });
    await Promise.all(crowd.map((s) => new Promise((resolve) => { s.once('connect', resolve); s.once('close', resolve); })));
    // Those not taken are closed at once: held is what stays open, read
    // once it has not changed for 300 ms (the others stay 10 s).
    const held = () => crowd.filter((s) => !s.destroyed && s.readyState === 'open').length;
    const settle_by = Date.now() + 5e3;
    let last = -1;
    for (let same = 0; same < 3 && Date.now() < settle_by;) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      same = held() === last ? same + 1 : 0;
      last = held();
    }
    outcome.crowd_held = held();
    outcome.newcomer = await ask(service, NEWCOMER, CLIENT_SECRET);
    outcome.over_ipv4 = await ask(service, '127.0.0.1', CLIENT_SECRET);
    for (const s of crowd)
      s.destroy();
    await new Promise((resolve) => setTimeout(resolve, 200));

    // Wrong secrets, GUESSES from each of GUESSERS /64s of another /48,
    // one kept-open connection each; then a right one from elsewhere.
    const counts = {};
    const started = Date.now();
    await Promise.all(Array.from({ length: GUESSERS }, async (_, n) => {
      const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
      for (let i = 0; i < GUESSES; i++) {
        const status = await ask(service, guesser(n), `wrong-${n}-${i}-0123456789`, agent);
        counts[status] = (counts[status] || 0) + 1;
      }
      agent.destroy();
    }));
    outcome.guessing = { counts, sent: GUESSERS * GUESSES, seconds: (Date.now() - started) / 1000 };
    outcome.right_secret_elsewhere = await ask(service, NEWCOMER, CLIENT_SECRET);
  } finally {
    service.child.kill('SIGTERM');
    await service.ended;
  }
  console.log(JSON.stringify(outcome));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

'use strict';
// The admin listener of the service as a process: health and readiness
// from the start to the drain, and the metrics as Prometheus reads them
// (promtool's lint, and a real Prometheus scraping it, where Debian's
// prometheus package is installed).
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const sharp = require('sharp');

const samples = require('../src/model/samples');
const { tree_figures } = require('../src/admin/process_tree');
const { request, token, token_target, match_body, run_service, MATCH } = require('./helpers');

function get(port, target) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, text, type: res.headers['content-type'] }));
    }).on('error', reject);
  });
}

// The value of the series NAME{LABELS} in the scrape TEXT, or undefined.
function value(text, series) {
  const line = text.split('\n').find((l) => l.startsWith(`${series} `));
  return line === undefined ? undefined : Number(line.slice(series.length + 1));
}

async function until(what, check, seconds = 60) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const got = await check();
    if (got)
      return got;
    if (Date.now() > deadline)
      assert.fail(`${what}: not within ${seconds} s`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function which(name) {
  const found = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
  return found.status === 0 ? found.stdout.trim() : null;
}

function free_port() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The service with its admin listener on a free port; resolves once the
// admin line is out: { ...run_service's, admin (its port) }.
async function start_service(env = {}) {
  const service = run_service({ FACE_SERVICE_WORKERS: '1', FACE_SERVICE_THREADS: '2', FACE_SERVICE_ADMIN_PORT: '0', ...env });
  const [, admin] = await Promise.race([service.saw(/admin on http:\/\/127\.0\.0\.1:(\d+) /),
    service.ended.then(() => assert.fail(`ended: ${service.log}`))]);
  service.admin = Number(admin);
  return service;
}

test('/readyz says 503 while the threads load and from SIGTERM on, 200 between; /healthz 200 throughout', async () => {
  const service = await start_service();
  try {
    // The nets take seconds to load: the admin listener answers before.
    const early = await get(service.admin, '/readyz');
    assert.equal(early.status, 503, early.text);
    assert.match(early.text, /not ready: 0 of 1 comparison threads warm/);
    assert.equal((await get(service.admin, '/healthz')).status, 200);
    const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
    service.port = Number(port);
    assert.equal((await get(service.admin, '/readyz')).status, 200);
    assert.equal((await get(service.admin, '/nothing')).status, 404);

    // A comparison that runs while the signal comes: from then on not
    // ready, still alive, until the comparison has answered.
    const [a, b] = samples.PAIRS.same;
    const big = await sharp(samples.cut(b)).resize({ width: 2400 }).jpeg().toBuffer();
    const running = request(service, 'POST', `${MATCH}?access_token=${await token(service)}`, match_body(samples.cut(a), big));
    await until('a thread busy', async () =>
      value((await get(service.admin, '/metrics')).text, 'face_service_workers{state="busy"}') === 1);
    service.child.kill('SIGTERM');
    await service.saw(/stopping/);
    const draining = await get(service.admin, '/readyz');
    assert.deepEqual([draining.status, draining.text], [503, 'not ready: draining\n']);
    assert.equal((await get(service.admin, '/healthz')).status, 200);
    assert.equal((await running).status, 200);
    const { code } = await service.ended;
    assert.equal(code, 0, service.log);
    // The admin listener went with the service.
    await assert.rejects(get(service.admin, '/healthz'), /ECONNREFUSED/);
  } finally {
    service.child.kill('SIGKILL');
  }
});

const MISSING = 'prometheus is not installed (Debian: apt-get install prometheus)';

test('/metrics counts requests, comparisons, tokens and refusals, and the memory of every process of the service', async (t) => {
  const service = await start_service({ FACE_SERVICE_MAX_CONNECTIONS_PER_ADDRESS: '3', FACE_SERVICE_MAX_CONNECTIONS: '14' });
  let prometheus = null;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-prometheus-'));
  try {
    const [, port] = await service.saw(/listening on https:\/\/127\.0\.0\.1:(\d+)/);
    service.port = Number(port);
    const binary = which('prometheus');
    if (binary)
      prometheus = await start_prometheus(binary, work, service.admin);

    const access = await token(service);
    const [a, b] = samples.PAIRS.same;
    const target = `${MATCH}?access_token=${access}`;
    for (const [x, y] of [[a, b], samples.PAIRS.different])
      assert.equal((await request(service, 'POST', target, match_body(samples.cut(x), samples.cut(y)))).status, 200);
    assert.equal((await request(service, 'POST', target, match_body(Buffer.from('not a photo'), samples.cut(b)))).status, 400);
    assert.equal((await request(service, 'POST', `${MATCH}?access_token=1.x`, '[]')).status, 401);
    assert.equal((await request(service, 'GET', token_target(undefined, 'wrong-secret-0123456789'))).status, 401);
    // Connections held open: twelve from an address whose cap is three
    // (eight taken past it, to be told to wait, until only the quarter of
    // the fourteen places kept for addresses holding none (three) is left;
    // then one closed), then two from another: the first takes one of the
    // places kept, the second is closed (it holds one already). Those of the
    // requests above closed first. (A cap of three, not one: the requests
    // above come one after another, and one still closing would otherwise
    // have the next told to wait.)
    const scraped = async (series, count) => until(`${series} ${count}`, async () => {
      const reply = await get(service.admin, '/metrics');
      return value(reply.text, series) === count && reply;
    });
    await scraped('face_service_connections_open', 0);
    const connect = (from) => new Promise((resolve) => {
      const socket = net.connect({ port: service.port, host: '127.0.0.1', localAddress: from }, () => resolve(socket));
      socket.on('error', () => {});
    });
    const held = [];
    for (let i = 0; i < 12; i++)
      held.push(await connect('127.0.0.1'));
    await scraped('face_service_connections_refused_total{cap="total"}', 1);
    await scraped('face_service_connections_told_to_wait_total', 8);
    await scraped('face_service_connections_open', 11);
    held.push(await connect('127.0.0.2'));
    await scraped('face_service_connections_open', 12);
    held.push(await connect('127.0.0.2'));
    await scraped('face_service_connections_refused_total{cap="total"}', 2);
    for (const socket of held.splice(0))
      socket.destroy();
    await scraped('face_service_connections_open', 0);
    // A request Node's own parser refuses, its secret never shown.
    await new Promise((resolve) => {
      const socket = require('node:tls').connect({ host: '127.0.0.1', port: service.port, servername: 'localhost', ca: service.ca },
        () => socket.write(`GET ${token_target(undefined, 'parser-secret-0123456789')} HTTP/1.1\r\nBad Header\r\n\r\n`));
      socket.on('data', () => {});
      socket.on('error', () => {});
      socket.on('close', resolve);
    });
    const scrape = await scraped('face_service_parser_refusals_total{status="400"}', 1);
    assert.ok(!service.log.includes('parser-secret'), 'the secret in the log');
    assert.match(service.log, /request refused by the HTTP parser from 127\.0\.0\.1: 400 \(HPE_\w+\)\n/);
    for (const socket of held)
      socket.destroy();
    assert.match(scrape.type, /^text\/plain; version=0\.0\.4/);
    const text = scrape.text;
    const expected = {
      'face_service_requests_total{endpoint="match",status="200",code="0"}': 2,
      'face_service_requests_total{endpoint="match",status="400",code="20"}': 1,
      'face_service_requests_total{endpoint="match",status="401",code="2"}': 1,
      'face_service_requests_total{endpoint="token",status="401",code="invalid_client"}': 1,
      'face_service_comparisons_total{code="0"}': 2,
      'face_service_comparison_seconds_count': 2,
      'face_service_tokens_issued_total': 1,
      'face_service_tokens_refused_total{endpoint="token",reason="invalid_client"}': 1,
      'face_service_tokens_refused_total{endpoint="match",reason="bad_token"}': 1,
      'face_service_workers{state="warm"}': 1,
      'face_service_workers{state="busy"}': 0,
      'face_service_queue_waiting': 0,
      'face_service_body_bytes_held': 0,
      'face_service_ready': 1,
      'face_service_draining': 0,
    };
    for (const [series, count] of Object.entries(expected))
      assert.equal(value(text, series), count, `${series} in:\n${text}`);
    // The photo that is no photo is refused before a thread sees it.
    assert.equal(value(text, 'face_service_comparisons_total{code="20"}'), undefined);
    assert.ok(value(text, 'face_service_comparison_seconds_sum') > 0);
    assert.ok(value(text, 'face_service_body_bytes_held_peak') > 0);
    assert.ok(!text.includes(access.split('.')[1]) && !text.includes('wrong-secret'), 'a token or secret in the metrics');
    // The service started itself once more (the allocator's setting): its
    // memory is that of both processes, the comparison thread's included.
    const tree = tree_figures(service.child.pid);
    const own = tree_figures(Number(fs.readFileSync(`/proc/${service.child.pid}/task/${service.child.pid}/children`, 'utf8').trim()));
    const resident = value(text, 'face_service_resident_bytes');
    assert.ok(resident > own.rss * 1.02 && resident < tree.rss * 1.5, `${resident} against ${own.rss} (the second process) and ${tree.rss} (both)`);

    const promtool = which('promtool');
    await t.test('promtool check metrics finds nothing to say', { skip: !promtool && MISSING }, () => {
      const lint = spawnSync(promtool, ['check', 'metrics'], { input: text, encoding: 'utf8' });
      assert.deepEqual([lint.status, lint.stdout + lint.stderr], [0, ''], text);
    });
    await t.test('a real Prometheus scraping it finds the comparisons counted', { skip: !prometheus && MISSING }, async () => {
      // Prometheus scrapes every 200 ms; the query sums over the codes.
      const found = await until('Prometheus has the comparisons counted', async () => {
        const reply = await get(prometheus.port, `/api/v1/query?query=${encodeURIComponent('sum(face_service_comparisons_total)')}`);
        const result = JSON.parse(reply.text).data.result;
        return result.length > 0 && Number(result[0].value[1]) === 2 && result;
      }, 60);
      assert.equal(Number(found[0].value[1]), 2);
      const up = JSON.parse((await get(prometheus.port, '/api/v1/query?query=up')).text).data.result;
      assert.equal(up[0].value[1], '1', JSON.stringify(up));
    });
  } finally {
    service.child.kill('SIGKILL');
    if (prometheus)
      await prometheus.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// A real Prometheus on a free loopback port, its data in WORK, scraping
// the admin listener on ADMIN every 200 ms.
async function start_prometheus(binary, work, admin) {
  const port = await free_port();
  const config = path.join(work, 'prometheus.yml');
  fs.writeFileSync(config, `global:\n  scrape_interval: 200ms\n  scrape_timeout: 150ms\n` +
    `scrape_configs:\n  - job_name: face-service\n    static_configs:\n      - targets: ['127.0.0.1:${admin}']\n`);
  execFileSync(which('promtool'), ['check', 'config', config], { stdio: 'ignore' });
  const child = spawn(binary, [`--config.file=${config}`, `--storage.tsdb.path=${path.join(work, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { log += text; });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  await until(`Prometheus ready (${log})`, async () => {
    try {
      return (await get(port, '/-/ready')).status === 200;
    } catch {
      return false;
    }
  }, 60);
  return { port, stop: async () => { child.kill('SIGTERM'); await ended; } };
}

'use strict';
// The admin listener: plain HTTP on an address of its own (loopback by
// default), for whoever watches the service rather than uses it: a
// balancer's or systemd's health check, Kubernetes' probes, Prometheus.
//   GET /healthz  200 while the process serves (it answers at all)
//   GET /readyz   200 once the least comparison threads are warm and while
//                 it is not draining; 503 before, and from SIGTERM on
//   GET /metrics  Prometheus' text format (see metrics.js)
// It carries no secret and takes no body: anything else is 404, any
// method but GET and HEAD 405.
const http = require('node:http');

function reply(res, status, text, type = 'text/plain; charset=utf-8', headers = {}) {
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(text), 'Cache-Control': 'no-store', ...headers });
  res.end(res.req.method === 'HEAD' ? undefined : text);
}

// OPTIONS: { metrics (a Metrics), ready () -> true or the reason it is
// not, log }. The server returned is not yet listening.
function create_admin(options) {
  const log = options.log || (() => {});
  const server = http.createServer({ requestTimeout: 10e3, headersTimeout: 10e3 }, (req, res) => {
    const path = req.url.split('?')[0];
    if (req.method !== 'GET' && req.method !== 'HEAD')
      return reply(res, 405, 'GET only\n', undefined, { Allow: 'GET, HEAD' });
    if (path === '/healthz')
      return reply(res, 200, 'ok\n');
    if (path === '/readyz') {
      const ready = options.ready();
      return ready === true ? reply(res, 200, 'ready\n') : reply(res, 503, `not ready: ${ready}\n`);
    }
    if (path === '/metrics') {
      options.metrics.text().then((text) => reply(res, 200, text, options.metrics.content_type), (error) => {
        log(`metrics: ${error.message}`);
        reply(res, 500, 'the metrics could not be gathered\n');
      });
      return undefined;
    }
    return reply(res, 404, 'no such page: /healthz, /readyz or /metrics\n');
  });
  server.keepAliveTimeout = 5e3;
  // The listener never keeps the process alive by itself.
  server.on('listening', () => server.unref());
  // Closes the listener and every connection to it.
  server.stop = () => new Promise((resolve) => {
    server.close(resolve);
    server.closeAllConnections();
  });
  return server;
}

module.exports = { create_admin };

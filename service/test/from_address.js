'use strict';
// A request from a given loopback address: every address of 127.0.0.0/8 is
// on loopback, so a client bound to 127.0.0.2 stands for a second machine.
const https = require('node:https');

// Resolves to { status, headers, body (parsed JSON), text }.
// HEADERS: more request headers.
function request_from(local_address, service, method, target, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: service.port, localAddress: local_address, servername: 'localhost', ca: service.ca,
      method, path: target, agent: false, headers,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString();
        resolve({ status: res.statusCode, headers: res.headers, body: JSON.parse(text), text });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

module.exports = { request_from };

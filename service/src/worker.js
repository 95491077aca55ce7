'use strict';
// One comparison thread of the pool (see pool.js): loads the nets once,
// then compares one pair of photos at a time as the main thread sends
// them. Replies { id, reply } for a comparison made, { id, refusal } for a
// photo at fault, { id, internal } for a failure of its own.
const { parentPort, workerData } = require('node:worker_threads');

const faces = require('./faces');
const { compare } = require('./compare');

const loaded = faces.load(workerData.threads).then(() => faces.warm_up());

// The port's listener is what keeps this thread alive, from the start: the
// backend unrefs its own threads once they have loaded, and while the nets
// load nothing else may be pending, so the thread would end half-started.
parentPort.on('message', (message) => {
  loaded.then(() => {
    if (message.stop) {
      // The backend's threads stopped, the port closed: nothing is left
      // to keep this thread alive, and it ends.
      faces.unload();
      parentPort.close();
      return;
    }
    compare(message.photos, workerData.gray_against_colour).then(
      (outcome) => parentPort.postMessage({ id: message.id, ...outcome }),
      (error) => parentPort.postMessage({ id: message.id, internal: String(error && error.stack ? error.stack : error) }));
  }, () => {});
});

loaded.then(() => parentPort.postMessage({ ready: true }), (error) => {
  parentPort.postMessage({ failed: String(error && error.message ? error.message : error) });
  parentPort.close();
});

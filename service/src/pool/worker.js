'use strict';
// One comparison thread of the pool (see pool.js): loads the nets once,
// then compares one pair of photos at a time as the main thread sends
// them. Replies { id, reply } for a comparison made, { id, refusal } for a
// photo at fault, { id, internal } for a failure of its own; each with
// MEMORY, the bytes this thread holds (see held()), by which the pool
// decides to replace it.
const v8 = require('node:v8');
const { parentPort, workerData } = require('node:worker_threads');

const faces = require('../model/faces');
const wasm_threads = require('../model/wasm_threads');
const { compare } = require('../model/compare');

// The wasm backend's module, once loaded.
function backend_module() {
  const backend = faces.tf.findBackend('wasm');
  return backend && backend.wasm;
}

// What this thread holds that grows with the photos: { wasm, heap }, its
// wasm memory (which never shrinks) and its own JS heap, in bytes.
function held() {
  const module = backend_module();
  const buffer = module && (module.wasmMemory ? module.wasmMemory.buffer : module.HEAPU8 && module.HEAPU8.buffer);
  return { wasm: buffer ? buffer.byteLength : 0, heap: v8.getHeapStatistics().total_heap_size };
}

// The backend starts a fixed pool of eight threads, each a Node.js worker
// with its own isolate and a copy of the backend's script, whatever the
// number of threads asked for: those it did not take (THREADS - 1 run
// the nets beside this one) are ended.
function end_spare_threads() {
  const module = backend_module();
  const pthreads = module && module.PThread;
  if (!pthreads || !Array.isArray(pthreads.unusedWorkers))
    return;
  for (const spare of pthreads.unusedWorkers.splice(0))
    spare.terminate();
}

const loaded = faces.load(workerData.threads).then(() => faces.warm_up())
  .then(() => { if (!workerData.keep_spare_threads) end_spare_threads(); });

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
    const reply = (outcome) => {
      const { wasm, heap } = held();
      parentPort.postMessage({ id: message.id, ...outcome, memory: wasm + heap });
    };
    compare(message.photos, workerData.gray_against_colour).then(reply,
      (error) => reply({ internal: String(error && error.stack ? error.stack : error) }));
  }, () => {});
});

loaded.then(() => parentPort.postMessage({ ready: true, scratch: wasm_threads.directory(), held: held() }), (error) => {
  parentPort.postMessage({ failed: String(error && error.message ? error.message : error) });
  parentPort.close();
});

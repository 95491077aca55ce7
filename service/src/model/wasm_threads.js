'use strict';
// The wasm backend's threaded build, in Node. The backend starts its
// threads from `blob:` URLs, which Node's workers refuse, and it would hand
// them its main script as a Blob: here both are written to files in a
// private directory instead, and the threads are pointed at them. Call
// install() in the thread that loads the nets, before the backend starts.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const MAIN_START = 'var WasmBackendModuleThreadedSimd';
// The main script refers to what the backend's bundle had required at its
// top; in a thread's global scope those are only the modules themselves.
const MAIN_PRELUDE = "var require$$0 = require('fs'), require$$1 = require('path'), " +
  "require$$3 = require('perf_hooks'), require$$4 = require('os'), commonjsGlobal = globalThis;\n";

let dir = null;
let saved = null;
let written = null; // file name -> the text it holds

// Puts TEXT in FILE whole, in one step. The backend asks for the threads'
// script once per thread it starts, while threads started before are
// still reading it: rewritten in place, a thread could read it empty or
// cut short (and end at once, or fail to parse it).
function write_whole(file, text) {
  if (written.get(file) === text)
    return;
  const next = `${file}.${written.size}.new`;
  fs.writeFileSync(next, text);
  fs.renameSync(next, file);
  written.set(file, text);
}

function install() {
  if (dir)
    return;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'face-service-wasm-'));
  written = new Map();
  const main = path.join(dir, 'main.js');
  const worker = path.join(dir, 'worker.js');
  saved = { Blob: globalThis.Blob, createObjectURL: URL.createObjectURL };
  const NodeBlob = saved.Blob;
  // A Blob that keeps its text: Node cannot read a Blob synchronously.
  class TextBlob extends NodeBlob {
    constructor(parts, options) {
      super(parts, options);
      this.text_of_parts = parts.join('');
      if (this.text_of_parts.startsWith(MAIN_START))
        write_whole(main, MAIN_PRELUDE + this.text_of_parts);
    }
  }
  globalThis.Blob = TextBlob;
  // Asked only for the threads' script: it becomes a file, which then
  // loads the main script from its file rather than from the Blob.
  URL.createObjectURL = (blob) => {
    if (!(blob instanceof TextBlob))
      return saved.createObjectURL.call(URL, blob);
    write_whole(worker, `${blob.text_of_parts}
;(function () {
  const handle = self.onmessage;
  self.onmessage = (e) => {
    if (e.data && e.data.cmd === 'load' && typeof e.data.urlOrBlob !== 'string')
      e.data.urlOrBlob = ${JSON.stringify(main)};
    return handle(e);
  };
})();
`);
    return worker;
  };
}

function remove() {
  if (!dir)
    return;
  globalThis.Blob = saved.Blob;
  URL.createObjectURL = saved.createObjectURL;
  fs.rmSync(dir, { recursive: true, force: true });
  dir = null;
}

// The private directory, while installed (so that whoever ends this
// thread without remove() can delete it).
function directory() {
  return dir;
}

module.exports = { install, remove, directory };

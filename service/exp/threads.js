const fs = require('fs'), os = require('os'), path = require('path');
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wasm-'));
const NodeBlob = globalThis.Blob;
const MAIN = path.join(dir, 'main.js');
class FileBlob extends NodeBlob {
  constructor(parts, options) {
    super(parts, options);
    const text = parts.join('');
    if (text.startsWith('var WasmBackendModuleThreadedSimd')) fs.writeFileSync(MAIN, "var require$$0 = require('fs'), require$$1 = require('path'), require$$3 = require('perf_hooks'), require$$4 = require('os'), commonjsGlobal = globalThis;\n" + text);
    this.text = text;
  }
}
globalThis.Blob = FileBlob;
const create = URL.createObjectURL;
URL.createObjectURL = (blob) => {
  const file = path.join(dir, 'worker.js');
  fs.writeFileSync(file, blob.text + `\n;(function(){const handle=self.onmessage;self.onmessage=(e)=>{if(e.data&&e.data.cmd==='load'&&typeof e.data.urlOrBlob!=='string')e.data.urlOrBlob=${JSON.stringify(MAIN)};return handle(e);};})();\n`);
  return file;
};
const faces = require(process.cwd() + '/src/faces.js');
const wasm = require(process.cwd()+'/node_modules/@tensorflow/tfjs-backend-wasm');
faces.tf.env().set('WASM_HAS_MULTITHREAD_SUPPORT', true);
wasm.setThreadsCount(Number(process.argv[2] || 4));
const samples = require(process.cwd() + '/src/samples.js');
(async () => {
  let t = Date.now();
  await faces.load();
  console.log('load', Date.now() - t, 'threads', wasm.getThreadsCount());
  const [a, b] = samples.PAIRS.same.map(samples.cut_pixels);
  for (let i = 0; i < 4; i++) {
    t = Date.now();
    const ds = [];
    for (const p of [a, b]) {
      const tensor = faces.tf.tensor3d(new Int32Array(p.data), [p.height, p.width, 4]).slice([0,0,0],[-1,-1,3]);
      ds.push(await faces.describe(tensor)); tensor.dispose();
    }
    console.log('pair', Date.now() - t, faces.distance(ds[0].descriptor, ds[1].descriptor));
  }
  faces.tf.engine().removeBackend('wasm');
  console.log('removed');
})();

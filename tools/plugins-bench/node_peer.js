// The benchmark chip's exports called from node with the same import
// interface implemented in JavaScript: the side-by-side peer of the C++ host.
// usage: node node_peer.js bench.wasm
'use strict';
const fs = require('fs');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

const wasm = fs.readFileSync(isMainThread ? process.argv[2] : workerData.wasm);
const blocks = new Map();
let next = 1n;
let input = 0n;
let output = 0n;
let memory;

const tovel = {
  input: () => input,
  output: (h) => { output = h; },
  alloc: (len) => { if (len === 0n) return 0n; const h = next++; blocks.set(h, new Uint8Array(Number(len))); return h; },
  free: (h) => { blocks.delete(h); },
  length: (h) => (h === 0n ? 0n : BigInt(blocks.get(h).length)),
  read: (h, off, ptr, len) => { new Uint8Array(memory.buffer, ptr, len).set(blocks.get(h).subarray(Number(off), Number(off) + len)); },
  write: (h, off, ptr, len) => { blocks.get(h).set(new Uint8Array(memory.buffer, ptr, len), Number(off)); },
  http_request: () => 0n,
  tovel_bus_poll: () => { const h = next++; blocks.set(h, Uint8Array.of(91, 93)); return h; },
};

const instance = new WebAssembly.Instance(new WebAssembly.Module(wasm), { tovel });
memory = instance.exports.memory;

function call(name, bytes) {
  blocks.clear();
  input = 0n;
  output = 0n;
  if (bytes.length) { input = next++; blocks.set(input, bytes); }
  instance.exports[name]();
  return output === 0n ? new Uint8Array(0) : blocks.get(output);
}

function bench(label, fn, minMs = 300) {
  for (let i = 0; i < 1000; i++) fn();
  let n = 0;
  const t0 = process.hrtime.bigint();
  let t;
  do { for (let i = 0; i < 100; i++) fn(); n += 100; t = process.hrtime.bigint(); } while (t - t0 < BigInt(minMs) * 1000000n);
  const ns = Number(t - t0) / n;
  console.log(`node ${label.padEnd(24)} ${ns.toFixed(0).padStart(10)} ns/op`);
}

// A worker thread runs the module and answers each posted call: the same
// hop as a command handed from the interface's thread to a pool thread, with
// the command's JSON work: the payload value written as text for the module,
// the module's answer checked as one JSON document and handed back as text.
if (!isMainThread) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  parentPort.on('message', ({ name, payload }) => {
    let text = decoder.decode(call(name, encoder.encode(JSON.stringify(payload))));
    try { JSON.parse(text); } catch { text = 'null'; }
    parentPort.postMessage(text);
  });
  return;
}

async function benchWorker(label, name, payload, minMs = 300) {
  const worker = new Worker(__filename, { workerData: { wasm: process.argv[2] } });
  const once = () => new Promise((resolve) => { worker.once('message', resolve); worker.postMessage({ name, payload }); });
  for (let i = 0; i < 1000; i++) await once();
  let n = 0;
  const t0 = process.hrtime.bigint();
  let t;
  do { for (let i = 0; i < 100; i++) await once(); n += 100; t = process.hrtime.bigint(); } while (t - t0 < BigInt(minMs) * 1000000n);
  console.log(`node ${label.padEnd(24)} ${(Number(t - t0) / n).toFixed(0).padStart(10)} ns/op`);
  await worker.terminate();
}

console.log(`node ${process.version}, V8 ${process.versions.v8}`);
for (const size of [16, 1024, 65536]) {
  const payload = new Uint8Array(size).fill(120);
  bench(`copy/${size}`, () => call('copy', payload));
}
bench('empty export', () => call('empty', new Uint8Array(0)));
bench('1000 host calls', () => call('poll1000', new Uint8Array(0)));
(async () => {
  // The payloads of the C++ side: a JSON string whose text is `size` bytes, and null.
  for (const size of [16, 1024, 65536]) await benchWorker(`worker hop copy/${size}`, 'copy', 'x'.repeat(size - 2));
  await benchWorker('worker hop empty', 'empty', null);
})();

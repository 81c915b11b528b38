// Runs inside the module: what the worker needs of it beyond the C interface.

// Frees an ArrayBuffer's memory now by detaching it (ArrayBuffer.prototype.transfer), where
// that frees it: Firefox does at once. Chromium keeps a detached buffer's memory until its
// collector sweeps, and stops counting it as memory in use, so the collector comes later and a
// run holds more (measured: 266 against 147 MiB with two workers); there the buffers are left
// to the collector. User-Agent Client Hints (navigator.userAgentData) are Chromium's alone.
const kDetachFreesMemory = !navigator.userAgentData;
function releaseBuffer(bytes) {
  if (kDetachFreesMemory && typeof bytes.transfer === 'function') bytes.transfer(0);
}
Module['releaseBuffer'] = releaseBuffer;

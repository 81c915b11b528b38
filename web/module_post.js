// Runs inside the module: the music file as emscripten's WORKERFS sees it, read in slices.

// A read as WORKERFS makes it, with two differences. A File the browser can no longer read
// (changed or removed since it was picked) makes FileReaderSync throw; the C++ then sees a
// failed read, as the console tool does. And the slice's buffer is released as soon as its
// bytes are copied: left to the collector, a run's worth of them piles up in every worker.
WORKERFS.stream_ops.read = function (stream, buffer, offset, length, position) {
  if (position >= stream.node.size) return 0;
  const slice = stream.node.contents.slice(position, position + length);
  let bytes;
  try {
    bytes = WORKERFS.reader.readAsArrayBuffer(slice);
  } catch (error) {
    throw new FS.ErrnoError(29 /* EIO */);
  }
  buffer.set(new Uint8Array(bytes), offset);
  releaseBuffer(bytes);
  return slice.size;
};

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

// Makes `file` the music file at a fixed path and returns the path.
Module['mountMusic'] = function (file) {
  FS.mkdir('/music');
  FS.mount(WORKERFS, { blobs: [{ name: 'music.dat', data: file }] }, '/music');
  return '/music/music.dat';
};

// Runs inside the module: the music file as emscripten's WORKERFS sees it, read in slices.

// A File the browser can no longer read (changed or removed since it was picked) makes
// FileReaderSync throw; the C++ then sees a failed read, as the console tool does.
const readSlice = WORKERFS.stream_ops.read;
WORKERFS.stream_ops.read = function (...args) {
  try {
    return readSlice.apply(this, args);
  } catch (error) {
    throw new FS.ErrnoError(29 /* EIO */);
  }
};

// Makes `file` the music file at a fixed path and returns the path.
Module['mountMusic'] = function (file) {
  FS.mkdir('/music');
  FS.mount(WORKERFS, { blobs: [{ name: 'music.dat', data: file }] }, '/music');
  return '/music/music.dat';
};

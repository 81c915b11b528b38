// The view alone, in a page of the page's own markup (view_test.mjs builds it): its functions
// on window.view, and a run's outcome made as run.js makes one, whose buffers a test can watch.
import * as view from '../../view.js';

window.view = view;

// The files of `whole` tracks of `format` and their playlist, as run.js's finish() makes them;
// every part's buffer is watched through window.watched.
window.filesOf = (info, format, whole) => {
  window.watched = [];
  const files = [];
  for (let number = 1; number <= whole; number++) {
    const parts = [0, 1].map((half) => new Uint8Array(1000).fill(number * 2 + half).buffer);
    for (const part of parts) window.watched.push(new WeakRef(part));
    files.push({ name: format.files[number - 1], track: true, parts,
                 blob: new Blob(parts, { type: format.mediaType }) });
  }
  if (whole > 0) {
    const playlist = new TextEncoder().encode(format.playlists[whole]).buffer;
    files.push({ name: info.playlistName, parts: [playlist], blob: new Blob([playlist]) });
  }
  return files;
};

// The browser's answer to canPlayType, faked per media type: `plays` lists those it plays.
window.playsOnly = (plays) => {
  HTMLMediaElement.prototype.canPlayType = function canPlayType(type) {
    return plays.includes(type) ? 'probably' : '';
  };
};

// The fake workers the wiring page runs on (web/tests/rooms/fakes.mjs), set up before page.js
// makes its first: a test says what they do through window.worldSetup(world, helpers), given
// before the page loads; the world stays on window.world for the test to read.
import { fakeInfo, fakeWorld, gate } from '../rooms/fakes.mjs';

// The fakes answer in later turns of node's event loop: here a task of the page's, as soon as
// the browser can run one (a message to itself, which no timer clamps).
if (!globalThis.setImmediate) {
  const channel = new MessageChannel();
  const queue = [];
  channel.port1.onmessage = () => queue.shift()();
  globalThis.setImmediate = (callback) => {
    queue.push(callback);
    channel.port2.postMessage(null);
  };
}

// A device of four CPUs and 8 GiB, whatever the machine's: a run of three tracks has one
// worker per track.
Object.defineProperties(navigator, {
  hardwareConcurrency: { value: 4 },
  deviceMemory: { value: 8 },
});

// Three tracks of 400 bytes each, from a music file of 1,200 bytes.
const info = { ...fakeInfo({ trackCount: 3 }), musicBytes: 1200 };
const world = fakeWorld({ info, trackBytes: 400 });
window.worldSetup?.(world, { gate });
window.world = world;

// The page's `new Worker(url)` gives the world's next worker, or throws as the world says.
window.Worker = function Worker() {
  return world.newWorker();
};

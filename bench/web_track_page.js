// The benchmark's code in the page (web_track.mjs evaluates its bundle there): one worker
// made of the page's module and the benchmark's worker script, given the music file's pieces
// as the run reads them (run.js readForTrack), the tracks encoded in order; per track the
// worker's clocks and the page's wall time from the job posted to the clock received.
import { moduleScript, moduleWasm } from '../web/parts.js';
import { nextMessage } from '../web/pool.js';
import { readForTrack } from '../web/run.js';
import { benchMessage, kBenchMessages } from './web_track_words.js';

window.grBenchTracks = async (workerScript, formatIndex, tracks) => {
  const source = moduleScript() + '\n' + workerScript;
  const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  const file = document.getElementById('music').files[0];
  worker.addEventListener('message', (event) => {
    const { type, offset, count } = event.data;
    if (type === kBenchMessages.read.type) readForTrack(file, worker, offset, count);
  });
  worker.postMessage(benchMessage(kBenchMessages.load.type,
                                  { wasm: await WebAssembly.compile(moduleWasm()) }));
  await nextMessage(worker, kBenchMessages.info.type);
  const results = [];
  for (const number of tracks) {
    const started = performance.now();
    let received = 0;
    const count = (event) => {
      if (event.data.type === kBenchMessages.steps.type) {
        received += event.data.bytes.byteLength;
      }
    };
    worker.addEventListener('message', count);
    const done = nextMessage(worker, kBenchMessages.benchTrack.type);
    worker.postMessage(benchMessage(kBenchMessages.track.type, { format: formatIndex, number }));
    const { clock } = await done;
    worker.removeEventListener('message', count);
    if (received !== clock.bytes) throw new Error('the page lost bytes of track ' + number);
    results.push({ number, wall: performance.now() - started, ...clock });
  }
  worker.terminate();
  return results;
};

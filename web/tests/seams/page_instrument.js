// What a case installs in the page before the page's own scripts (instrument.mjs bundles this
// file and runs it there, grInstrument(options), with the options of the case's setup), and the
// counts it keeps.
import { kMessages } from '../../messages.js';
import { kSeamMessages, seamMessage } from './words.js';

// Counts the page's workers (made, alive now, most alive at once, jobs that failed);
// optionally tells the page it runs on a small device, makes every Worker after the first
// fail to start, runs each worker on the page's module and a worker script of the test's
// (options.workerScript; the module's text read from the page as the worker starts), or lets
// the test hold back or fail the page's reads of the file.
globalThis.grInstrument = (options) => {
  if (options.cpus !== undefined) {
    Object.defineProperty(Navigator.prototype, 'hardwareConcurrency',
                          { get: () => options.cpus, configurable: true });
  }
  if (options.memory !== undefined) {
    Object.defineProperty(Navigator.prototype, 'deviceMemory',
                          { get: () => options.memory, configurable: true });
  }
  // The track whose job fails in every worker (options.workerScript), changed between runs; with
  // grFailLate, each such job waits for the test's release first. grBreak ({ track, after }):
  // the next worker given that track breaks after posting that many of its steps.
  window.grFailingTrack = options.failingTrack;
  window.grFailLate = false;
  window.grBreak = null;
  const counts = { made: 0, refused: 0, alive: 0, peak: 0, failed: 0 };
  window.grWorkers = counts;
  const living = new Set();
  const RealWorker = window.Worker;
  const post = RealWorker.prototype.postMessage;
  // A word from the test to every worker alive, which the injected code answers.
  window.grTellWorkers = (message) => {
    for (const worker of living) post.call(worker, message);
  };
  // The reads of the file that a worker asked for (its track's), by where they start and how
  // much they read, until the page makes them.
  const asked = new Set();
  window.Worker = class extends RealWorker {
    constructor(url, workerOptions) {
      if (options.failAfterFirst && counts.made >= 1) {
        counts.refused++;
        throw new Error('this test lets the page start one worker only');
      }
      if (options.workerScript) {
        const text = document.getElementById('gr-module').textContent + '\n' +
                     options.workerScript;
        url = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
      }
      super(url, workerOptions);
      counts.made++;
      counts.alive++;
      counts.peak = Math.max(counts.peak, counts.alive);
      this.grAlive = true;
      living.add(this);
      // Heard before the page hears it: the page reads the piece as it hears the message.
      this.addEventListener('message', (event) => {
        if (event.data?.type === kMessages.failed.type) counts.failed++;
        if (options.reads && event.data?.type === kMessages.read.type) {
          asked.add(`${event.data.offset}+${event.data.count}`);
        }
      });
    }

    terminate() {
      if (this.grAlive) counts.alive--;
      this.grAlive = false;
      living.delete(this);
      super.terminate();
    }

    // A track job says whether it is the one to fail or to break, as the test's choice stands.
    postMessage(message, transfer) {
      if (options.workerScript && message?.type === kSeamMessages.track.type) {
        const { type, ...fields } = message;
        const breaks = message.number === window.grBreak?.track;
        message = seamMessage(type, {
          ...fields, grFails: message.number === window.grFailingTrack,
          grLate: window.grFailLate, grBreakAfter: breaks ? window.grBreak.after : 0,
        });
        if (breaks) window.grBreak = null;
      }
      super.postMessage(message, transfer);
    }
  };

  if (options.reads) {
    // The page reads the picked file on its own thread, each piece a slice of it read whole:
    // by where each read starts, and whether a worker asked for it, the test holds some back
    // (hold(at, asked) says which; release() lets them go) or fails them (fail(at)), as a file
    // changed on disk would.
    const reads = { held: [], hold: () => false, fail: () => false };
    reads.release = () => {
      reads.hold = () => false;
      for (const { go } of reads.held.splice(0)) go();
    };
    window.grReads = reads;
    const { slice, arrayBuffer } = Blob.prototype;
    const startOf = new WeakMap();
    Blob.prototype.slice = function (start, ...rest) {
      const piece = slice.call(this, start, ...rest);
      if (this instanceof File) startOf.set(piece, start || 0);
      return piece;
    };
    Blob.prototype.arrayBuffer = function () {
      if (!startOf.has(this)) return arrayBuffer.call(this);
      const at = startOf.get(this);
      const forTrack = asked.delete(`${at}+${this.size}`);
      if (reads.fail(at)) return Promise.reject(new DOMException('injected', 'NotReadableError'));
      if (!reads.hold(at, forTrack)) return arrayBuffer.call(this);
      return new Promise((resolve, reject) => {
        reads.held.push({ at, go: () => arrayBuffer.call(this).then(resolve, reject) });
      });
    };
  }
};

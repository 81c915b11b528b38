// The workers: the module compiled once and lent to one run at a time. One spare is kept
// loaded between runs, so that a run starts at once and the page can be described before the
// first. A lent worker ends when its run's signal aborts.
//
//   const pool = createPool({ newWorker, compile, device });
//   newWorker()        a Worker running the worker's script (page.js makes it from the page's
//                      own inlined texts; the tests give fakes)
//   compile()          a promise of the compiled module, called once for every worker
//   device             navigator, or what stands for it: hardwareConcurrency, deviceMemory
import { kMessages, message } from './messages.js';

// The next message of `type` from the worker; its failed message or its death rejects instead.
export function nextMessage(worker, type) {
  return new Promise((resolve, reject) => {
    const listen = (event) => {
      if (event.data.type === kMessages.failed.type) {
        stop();
        reject(new Error(event.data.message));
      } else if (event.data.type === type) {
        stop();
        resolve(event.data);
      }
    };
    const died = (event) => {
      stop();
      reject(new Error(event.message || 'the worker stopped'));
    };
    const stop = () => {
      worker.removeEventListener('message', listen);
      worker.removeEventListener('error', died);
    };
    worker.addEventListener('message', listen);
    worker.addEventListener('error', died);
  });
}

// How many workers a run uses: one per CPU, one per track at most, and on a device that says
// how much memory it has, one per GiB of it, since each holds an instance of the module.
export function workerBudget(trackCount, device) {
  let count = Math.min(device.hardwareConcurrency || 1, trackCount);
  const memory = device.deviceMemory;
  if (typeof memory === 'number' && memory > 0) count = Math.min(count, Math.floor(memory));
  return Math.max(1, count);
}

export function createPool({ newWorker, compile, device }) {
  let compiled = null;

  // A worker with the module loaded and what it says of the page, or null when the browser
  // cannot give one (no memory for another instance, say).
  async function startWorker() {
    let worker = null;
    try {
      worker = newWorker();
      compiled ??= compile();
      worker.postMessage(message(kMessages.load.type, { wasm: await compiled }));
      const { info } = await nextMessage(worker, kMessages.info.type);
      return { worker, info };
    } catch (error) {
      if (worker) worker.terminate();
      return null;
    }
  }

  let spare = null;  // a promise of the spare, as startWorker gives it

  // After a run, and when the page loads: the next run's first worker, loaded ahead.
  function restock() {
    if (spare === null) spare = startWorker();
  }

  // What the spare says of the page, or null when it could not start: the page then cannot
  // run.
  async function info() {
    const started = await spare;
    return started ? started.info : null;
  }

  // A loaded worker for the run whose signal is given, the spare first; null when none can
  // start. The worker ends when the signal aborts, and the run may end it sooner.
  async function lend(signal) {
    const taken = spare;
    spare = null;
    let started = taken ? await taken : null;
    if (started === null && !signal.aborted) started = await startWorker();
    if (started === null) return null;
    if (signal.aborted) {
      started.worker.terminate();
      return null;
    }
    signal.addEventListener('abort', () => started.worker.terminate(), { once: true });
    return started.worker;
  }

  restock();
  return {
    restock, info, lend,
    budget: (trackCount) => workerBudget(trackCount, device),
    cpus: () => device.hardwareConcurrency || 1,
  };
}

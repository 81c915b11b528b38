// The workers: the module compiled once and lent to one run at a time. One spare is kept
// loaded between runs, so that a run starts at once and the page can be described before the
// first. A lent worker ends when its run's signal aborts, and so does every wait of a run here:
// it rejects with the signal's reason.
//
//   const pool = createPool({ newWorker, compile, device });
//   newWorker()        a Worker running the worker's script (page.js makes it from the page's
//                      own inlined texts; the tests give fakes)
//   compile()          a promise of the compiled module, called once for every worker
//   device             navigator, or what stands for it: hardwareConcurrency, deviceMemory
//   await pool.info()  what the first spare says of the page, null when it could not start
//                      (the page then cannot run)
//   await pool.lend(signal)  a loaded worker for the run of that signal, null when none can
//                      start; rejects once the signal aborts
//   pool.restock()     after a run: the next run's first worker, loaded ahead
//   pool.budget(trackCount), pool.cpus()  how many workers a run uses, how many CPUs there are
import { kMessages, message } from './messages.js';

// `promise`, unless `signal` (where given) aborts first: then its reason rejects.
export function abortable(promise, signal) {
  return new Promise((resolve, reject) => {
    signal?.throwIfAborted();
    const aborted = () => reject(signal.reason);
    signal?.addEventListener('abort', aborted);
    const done = () => signal?.removeEventListener('abort', aborted);
    promise.finally(done).then(resolve, reject);
  });
}

// The next message of `type` from the worker; its failed message, its death or the abort of
// `signal` (where given) rejects instead.
export function nextMessage(worker, type, signal) {
  return new Promise((resolve, reject) => {
    signal?.throwIfAborted();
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
    const aborted = () => {
      stop();
      reject(signal.reason);
    };
    const stop = () => {
      worker.removeEventListener('message', listen);
      worker.removeEventListener('error', died);
      signal?.removeEventListener('abort', aborted);
    };
    worker.addEventListener('message', listen);
    worker.addEventListener('error', died);
    signal?.addEventListener('abort', aborted);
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
  // cannot give one (no memory for another instance, say) or the signal aborted. The worker
  // ends when the signal aborts, loaded or not.
  async function startWorker(signal) {
    let worker = null;
    try {
      signal.throwIfAborted();
      worker = newWorker();
      signal.addEventListener('abort', () => worker.terminate(), { once: true });
      compiled ??= compile();
      const wasm = await abortable(compiled, signal);
      worker.postMessage(message(kMessages.load.type, { wasm }));
      const { info } = await nextMessage(worker, kMessages.info.type, signal);
      return { worker, info };
    } catch (error) {
      worker?.terminate();
      return null;
    }
  }

  let spare = null;  // { started: a promise of what startWorker gives, controller: its end }

  function restock() {
    if (spare !== null) return;
    const controller = new AbortController();
    spare = { started: startWorker(controller.signal), controller };
  }

  // The spare first, loaded or not: the run that takes it ends it.
  async function lend(signal) {
    signal.throwIfAborted();
    const taken = spare;
    spare = null;
    let started = null;
    if (taken) {
      signal.addEventListener('abort', () => taken.controller.abort(), { once: true });
      started = await taken.started;
    }
    started ??= await startWorker(signal);
    signal.throwIfAborted();
    return started?.worker ?? null;
  }

  restock();
  const described = spare.started.then((started) => started?.info ?? null);
  return {
    restock, lend,
    info: () => described,
    budget: (trackCount) => workerBudget(trackCount, device),
    cpus: () => device.hardwareConcurrency || 1,
  };
}

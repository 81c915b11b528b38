// The workers: the module compiled once, from the page's own inlined text, and lent to one run
// at a time. One spare is kept loaded between runs, so that a run starts at once and the page
// can be described before the first. A lent worker ends when its run's signal aborts.

const workerUrl = URL.createObjectURL(new Blob(
  [document.getElementById('gr-module').textContent + '\n' +
   document.getElementById('gr-worker').textContent], { type: 'text/javascript' }));
const compiledModule = WebAssembly.compile(Uint8Array.from(
  atob(document.getElementById('gr-wasm').textContent.trim()), (c) => c.charCodeAt(0)));

// The next message of `type` from the worker; its failed message or its death rejects instead.
function nextMessage(worker, type) {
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

// A worker with the module loaded and what it says of the page, or null when the browser
// cannot give one (no memory for another instance, say).
async function startWorker() {
  let worker = null;
  try {
    worker = new Worker(workerUrl);
    worker.postMessage(message(kMessages.load.type, { wasm: await compiledModule }));
    const { info } = await nextMessage(worker, kMessages.info.type);
    return { worker, info };
  } catch (error) {
    if (worker) worker.terminate();
    return null;
  }
}

// How many workers a run uses: one per CPU, one per track at most, and on a device that says
// how much memory it has, one per GiB of it, since each holds an instance of the module.
function workerBudget(trackCount) {
  let count = Math.min(navigator.hardwareConcurrency || 1, trackCount);
  const memory = navigator.deviceMemory;
  if (typeof memory === 'number' && memory > 0) count = Math.min(count, Math.floor(memory));
  return Math.max(1, count);
}

let spare = null;  // a promise of the spare, as startWorker gives it

// After a run, and when the page loads: the next run's first worker, loaded ahead.
function restockPool() {
  if (spare === null) spare = startWorker();
}
restockPool();

// What the spare says of the page, or null when it could not start: the page then cannot run.
async function poolInfo() {
  const started = await spare;
  return started ? started.info : null;
}

// A loaded worker for the run whose signal is given, the spare first; null when none can
// start. The worker ends when the signal aborts, and the run may end it sooner.
async function lendWorker(signal) {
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


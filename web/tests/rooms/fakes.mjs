// Fakes for the page's rooms: a Worker that answers the messages as the page's does
// (worker.js), fails where a test tells it to and keeps what it was sent; a picked file whose
// reads a test can count, hold or fail; what the module says of the page. They import nothing
// of node's, so that the page's wiring test (web/tests/wiring/) runs them in Chromium too; the
// module itself is faked in fake_module.mjs.
import { kMessages, kStepResults, message } from '../../messages.js';
import { jobListener, pieceQueue } from '../../worker.js';

// What a worker says of the page (worker.js describe()), for `trackCount` tracks.
export function fakeInfo({ trackCount = 4, formats = ['wav', 'ogg'] } = {}) {
  // One format whose tracks wait for the verdict, one whose tracks are encoded ahead of it.
  const kAhead = { wav: false, ogg: true };
  const kTypes = { wav: 'audio/wav', ogg: 'audio/ogg; codecs=vorbis' };
  return {
    banner: 'BANNER\n',
    checkPrompt: 'Checking...\n',
    closing: 'CLOSING\n',
    digest: 'd'.repeat(40),
    reference: true,
    musicBytes: 1000,
    playlistName: 'Playlist.m3u',
    trackCount,
    formats: formats.map((word) => ({
      word, mediaType: kTypes[word], encodesAhead: kAhead[word],
      files: Array.from({ length: trackCount }, (_, i) => `${String(i + 1).padStart(2, '0')} Track.${word}`),
      playlists: Array.from({ length: trackCount + 1 }, (_, n) => `playlist of ${n}\n`),
    })),
  };
}

// The byte at each offset of a fake music file.
export const byteAt = (offset) => (offset * 7 + 3) & 0xff;

// A picked file of `size` bytes whose reads are counted (onRead(start, end) sees each as it
// starts). `hold` (which a test may change) keeps the reads that start then waiting until
// release(); `failFrom` (which a test may change) fails the reads that start at or after that
// offset; `fill` false leaves the bytes zero, for a file of full size. `given` keeps every
// buffer a read gave, so that a test sees whether the page handed it over (a buffer
// transferred to a worker is left empty).
export function fakeFile({ size, name = 'music.dat', hold = false, failFrom = Infinity,
                           fill = true } = {}) {
  const file = {
    name, size, failFrom, hold,
    reads: 0,  // arrayBuffer() calls
    inFlight: 0,  // reads not yet settled
    mostInFlight: 0,
    held: [],
    given: [],
    release() {
      for (const go of file.held.splice(0)) go();
    },
    slice(start, end) {
      return {
        arrayBuffer() {
          file.reads++;
          file.onRead?.(start, end);
          file.inFlight++;
          file.mostInFlight = Math.max(file.mostInFlight, file.inFlight);
          return new Promise((resolve, reject) => {
            const settle = () => {
              file.inFlight--;
              if (start >= file.failFrom) return reject(new Error('NotReadableError'));
              const bytes = new Uint8Array(Math.max(0, Math.min(end, size) - start));
              if (fill) for (let i = 0; i < bytes.length; i++) bytes[i] = byteAt(start + i);
              file.given.push(bytes.buffer);
              resolve(bytes.buffer);
            };
            if (file.hold) file.held.push(settle);
            else setImmediate(settle);
          });
        },
      };
    },
  };
  return file;
}

// One turn of the event loop. The fakes answer in later turns, so that a test orders what
// happens by what it waits for.
export const tick = () => new Promise((resolve) => setImmediate(resolve));

// How many turns a test waits for what should come: several times what the longest of the
// tests' runs takes (some 60), few enough that a broken run fails its test in milliseconds.
export const kTurns = 500;

// Waits until `condition()` holds; it fails after `limit` turns, saying what did not happen.
export async function until(condition, what, limit = kTurns) {
  for (let turn = 0; !condition(); turn++) {
    if (turn >= limit) throw new Error(`${what}: not within ${limit} turns`);
    await tick();
  }
}

// A promise a test keeps pending until it calls open().
export function gate() {
  let open;
  const promise = new Promise((resolve) => {
    open = resolve;
  });
  return { promise, open };
}

// Every message between the page and a worker must be one of the table's, from `sender`
// ('page' or 'worker'), with exactly its fields: a fake that took any would let a misspelt
// field through.
export function assertMessage(sender, data) {
  const entry = Object.values(kMessages).find((each) => each.type === data.type);
  if (entry?.from !== sender) throw new Error(`the ${sender} sent "${data.type}"`);
  const names = Object.keys(data).filter((name) => name !== 'type').sort();
  if (names.join() !== [...entry.fields].sort().join()) {
    throw new Error(`the fields of "${data.type}": ${names.join()}`);
  }
}

// The run's outcome. A run that does not end within `limit` turns fails its test, stopped
// first so that nothing of it goes on after.
export async function outcomeOf(run, limit = kTurns) {
  let outcome = null;
  run.outcome.then((settled) => {
    outcome = settled;
  });
  try {
    await until(() => outcome !== null, 'the run ended', limit);
  } catch (error) {
    run.controller.abort();
    throw error;
  }
  return outcome;
}

// The workers of one test: what they do is set on the world, per worker and per track.
//   world.quiet()        true when no worker's message or error event is on its way
//   world.newWorker      the pool's maker; throws where world.cannotStart(i) says so of the
//                        i-th worker asked for (from 0)
//   world.startFails(i)  true: that worker dies before it says what it is
//   world.beforeLoad     async (worker) → undefined: what the i-th worker waits for before it
//                        loads the module (a test holds a worker's start there)
//   world.genuine        the integrity test's verdict
//   world.checkThrows    the integrity test's job throws with this message
//   world.checkGate      a promise the integrity test waits for before its verdict
//   world.stepsPerTrack  the steps each track posts
//   world.beforeStep     async (worker, number, step, tries) → undefined, 'throw', 'die',
//                        'tool'; it may also wait, to order the workers' steps. { throw: text }
//                        and { die: text } say what the failed message or the error event
//                        says (die: undefined, nothing; throw: '', a thrown empty string, the
//                        one throw whose failed message says nothing); { throw, die } throws,
//                        then dies.
// A worker takes the page's messages as worker.js does (its jobListener and pieceQueue), with
// this world's jobs.
// A worker that is ended takes nothing more and sends no message more, as a browser's; an
// error event already on its way still comes, as the HTML standard lets it.
export function fakeWorld(options = {}) {
  const world = {
    workers: [],
    delivered: [],  // every worker's messages the page was given, in order
    made: 0,  // the workers asked for, started or not
    compiles: 0,
    genuine: true,
    checkThrows: null,
    checkGate: null,
    stepsPerTrack: 3,
    cannotStart: () => false,
    startFails: () => false,
    beforeLoad: async () => undefined,
    beforeStep: async () => undefined,
    tries: new Map(),  // track number → jobs given for it
    ...options,
  };
  world.compile = async () => {
    world.compiles++;
    return { compiled: world.compiles };
  };
  world.newWorker = () => {
    const index = world.made++;
    if (world.cannotStart(index)) throw new Error('no memory for another worker');
    const worker = new FakeWorker(world, index);
    world.workers.push(worker);
    return worker;
  };
  world.alive = () => world.workers.filter((worker) => !worker.terminated);
  // No message or error event of a worker is on its way to the page.
  world.quiet = () => world.workers.every((worker) => worker.onItsWay === 0);
  world.peakAlive = 0;
  return world;
}

export class FakeWorker extends EventTarget {
  constructor(world, index) {
    super();
    this.world = world;
    this.index = index;
    this.sent = [];  // { data, transfer }, data as the worker gets it
    this.late = [];  // the types of the messages sent once it was ended
    this.delivered = [];  // the messages the page was given, in order
    this.errors = 0;  // the error events the page was given
    this.terminated = false;
    this.onItsWay = 0;
    this.pieces = pieceQueue();
    this.piecesTaken = 0;
    this.inputs = new Map();
    // Read buffers, copied into the module, are given back to the page to be dropped there.
    this.listen = jobListener({
      handler: (job) => this.run(job).catch((error) => {
        if (error instanceof Error && 'dies' in error) {
          setImmediate(() => this.die(error.dies));
        }
        throw error;
      }),
      pieces: {
        take: (piece) => {
          this.piecesTaken++;
          if (piece instanceof ArrayBuffer) this.giveBack(piece);
          this.pieces.take(piece);
        },
      },
      input: (job) => {
        if (job.bytes) this.giveBack(job.bytes);
        return this.inputs.get(job.offset)?.(job);
      },
      post: (data) => this.post(data),
    });
    world.peakAlive = Math.max(world.peakAlive, world.alive().length + 1);
  }

  // Listeners counted, so that a test sees those left behind.
  addEventListener(type, listener, options) {
    this.listeners = (this.listeners || 0) + 1;
    super.addEventListener(type, listener, options);
  }

  removeEventListener(type, listener, options) {
    this.listeners--;
    super.removeEventListener(type, listener, options);
  }

  // As a browser's: the message is cloned, what it transfers is left empty at the page, and
  // anything in `transfer` that cannot be transferred throws.
  postMessage(sentData, transfer = []) {
    assertMessage('page', sentData);
    const data = structuredClone(sentData, { transfer });
    this.sent.push({ data, transfer });
    if (this.terminated) return this.late.push(data.type);
    return this.listen({ data });
  }

  giveBack(bytes) {
    this.post(message(kMessages.spent.type, { bytes }));
  }

  terminate() {
    this.terminated = true;
  }

  // A message or error event is on its way until the page has been given it (or the worker
  // ended first): world.quiet() holds once none is.
  post(data) {
    if (this.terminated) return;
    this.onItsWay++;
    setImmediate(() => {
      this.onItsWay--;
      if (this.terminated) return;
      this.delivered.push(data);
      this.world.delivered.push(data);
      this.dispatchEvent(Object.assign(new Event('message'), { data }));
    });
  }

  die(why) {
    if (this.terminated) return;
    this.onItsWay++;
    setImmediate(() => {
      this.onItsWay--;
      this.errors++;
      this.dispatchEvent(Object.assign(new Event('error', { cancelable: true }), { message: why }));
    });
  }

  async run(job) {
    const { world } = this;
    await tick();
    if (this.terminated) return;
    if (job.type === kMessages.load.type) {
      await world.beforeLoad(this);
      if (this.terminated) return;
      this.wasm = job.wasm;
      if (world.startFails(this.index)) return this.die('out of memory');
      return this.post(message(kMessages.info.type, { info: world.info }));
    }
    if (job.type === kMessages.check.type) {
      this.checkedBytes = 0;
      let readFailed = false;
      for (;;) {
        const piece = await this.pieces.next();
        if (piece === null || piece.failed) {
          readFailed = piece !== null;
          break;
        }
        this.checkedBytes += piece.byteLength;
        // A page that hands over nothing, or more than the file, would never end the check.
        if (piece.byteLength === 0 || this.checkedBytes > job.size) {
          throw new Error('the check was given pieces past the end of the file');
        }
      }
      if (world.checkGate) await world.checkGate;
      if (world.checkThrows) throw new Error(world.checkThrows);
      const genuine = world.genuine && !readFailed && this.checkedBytes === job.size;
      return this.post(message(kMessages.checked.type, {
        genuine, text: genuine ? 'GENUINE\n' : 'REFUSED\n', computed: readFailed ? '' : 'c'.repeat(40),
        readFailed, size: job.size, ms: 1,
      }));
    }
    if (job.type === kMessages.track.type) return this.encode(job.number);
    throw new Error(`unknown job "${job.type}"`);
  }

  // A track reads its own stretch of the file (trackBytes from (number - 1) * trackBytes) and
  // posts its steps, each step's bytes a part of what it read, its figures from 0 to 100.
  async encode(number) {
    const { world } = this;
    const tries = (world.tries.get(number) || 0) + 1;
    world.tries.set(number, tries);
    const count = world.trackBytes;
    const offset = (number - 1) * count;
    const given = new Promise((resolve) => this.inputs.set(offset, resolve));
    this.post(message(kMessages.read.type, { offset, count }));
    const { bytes } = await given;
    const steps = world.stepsPerTrack;
    for (let step = 0; step < steps; step++) {
      const said = { throw: `track ${number} broke`, die: `worker died in track ${number}` };
      const action = await world.beforeStep(this, number, step, tries);
      if (this.terminated) return;
      const how = typeof action === 'string' ? { [action]: said[action] } : action ?? {};
      if ('throw' in how) {
        if (how.throw === '') throw '';
        throw Object.assign(new Error(how.throw), 'die' in how ? { dies: how.die } : {});
      }
      if ('die' in how) return this.die(how.die);
      const failed = 'tool' in how || bytes === null;
      const part = failed ? new ArrayBuffer(0)
        : bytes.slice(Math.floor(step * count / steps), Math.floor((step + 1) * count / steps));
      const last = failed || step === steps - 1;
      this.post(message(kMessages.steps.type, {
        number, text: failed ? `[${number} failed]` : `[${number}.${step}]`, bytes: part,
        percent: Math.round(step * 100 / Math.max(1, steps - 1)),
        result: failed ? kStepResults.failed : last ? kStepResults.done : kStepResults.more,
      }));
      if (last) return;
      await tick();
    }
  }
}

// A pool's device: CPUs and, where given, memory in GiB.
export const fakeDevice = (hardwareConcurrency, deviceMemory) =>
  (deviceMemory === undefined ? { hardwareConcurrency } : { hardwareConcurrency, deviceMemory });

// What a run reported, in order.
export function recorder() {
  const calls = [];
  return {
    calls,
    report: {
      console: (text) => calls.push(['console', text]),
      verdict: (check) => calls.push(['verdict', check]),
      figure: (number, percent) => calls.push(['figure', number, percent]),
      trackDone: (number) => calls.push(['trackDone', number]),
    },
    consoleText: () => calls.filter((c) => c[0] === 'console').map((c) => c[1]).join(''),
  };
}

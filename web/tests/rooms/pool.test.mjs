// The pool: the module compiled once, one spare, workers lent to a run and ended with it, the
// budget of workers a device is given; nextMessage and abortable, the waits a signal ends.
import assert from 'node:assert/strict';
import { getEventListeners, setMaxListeners } from 'node:events';
import { test } from 'node:test';
import { kMessages, message } from '../../messages.js';
import { abortable, createPool, nextMessage, workerBudget } from '../../pool.js';
import { startRun } from '../../run.js';
import {
  fakeDevice, fakeFile, fakeInfo, fakeWorld, gate, outcomeOf, recorder, tick, until,
} from './fakes.mjs';

test('the budget: one worker per CPU, per track and per GiB, and one at the least', () => {
  const cases = [
    // tracks, CPUs, GiB (undefined: not reported), workers
    [10, 8, undefined, 8],
    [10, 8, 0, 8],  // a device that says 0 GiB says nothing
    [10, 8, '2', 8],  // nor one that says it in words
    [10, 16, undefined, 10],
    [3, 16, 64, 3],
    [10, 8, 8, 8],
    [10, 8, 2, 2],
    [10, 8, 1, 1],
    [10, 8, 0.5, 1],
    [10, 8, 0.25, 1],
    [10, 12, 4.5, 4],
    [10, undefined, undefined, 1],
    [10, 1, 8, 1],
  ];
  for (const [tracks, cpus, memory, workers] of cases) {
    assert.equal(workerBudget(tracks, fakeDevice(cpus, memory)), workers,
                 `${tracks} tracks, ${cpus} CPUs, ${memory} GiB`);
  }
});

// Runs one whole run to its end on the pool, as page.js does, and restocks the spare after.
async function wholeRun(world, pool, info, format = 0) {
  const file = fakeFile({ size: info.trackCount * world.trackBytes });
  const run = startRun(file, format, info, recorder().report, pool);
  setMaxListeners(0, run.controller.signal);  // a listener per worker and per read in flight
  const outcome = await outcomeOf(run);
  pool.restock();
  return outcome;
}

function poolOf(device, options = {}) {
  const info = fakeInfo({ trackCount: 6 });
  const world = fakeWorld({ info, trackBytes: 30, ...options });
  const pool = createPool({ newWorker: world.newWorker, compile: world.compile, device });
  return { info, world, pool };
}

test('a device under 1 GiB, or of 2 GiB, is never given more workers at once than that', async () => {
  for (const [memory, most] of [[0.25, 1], [0.5, 1], [2, 2]]) {
    const { info, world, pool } = poolOf(fakeDevice(8, memory));
    assert.equal((await wholeRun(world, pool, info)).kind, 'finished');
    // The spare is restocked only once the run's workers ended.
    assert.equal(world.peakAlive, most, `${memory} GiB`);
  }
});

test('the module is compiled once, and every worker is given that one compiled module', async () => {
  const { info, world, pool } = poolOf(fakeDevice(4));
  for (let i = 0; i < 3; i++) assert.equal((await wholeRun(world, pool, info)).kind, 'finished');
  assert.ok(world.workers.length >= 10, `only ${world.workers.length} workers started`);
  await until(() => world.workers.at(-1).sent.length > 0, 'the last spare loaded');
  assert.equal(world.compiles, 1);
  // Each worker is sent its own clone of the one module.
  const given = new Set(world.workers.map((worker) =>
    JSON.stringify(worker.sent.find(({ data }) => data.type === kMessages.load.type).data.wasm)));
  assert.deepEqual([...given], [JSON.stringify({ compiled: 1 })]);
});

test('the spare, and what it says of the page', async () => {
  const { info, world, pool } = poolOf(fakeDevice(4));
  assert.deepEqual(await pool.info(), info);
  assert.equal(world.workers.length, 1, 'one spare is started as the pool is made');
  pool.restock();
  assert.equal(world.workers.length, 1, 'a second restock starts no second spare');
  const { pool: none, world: failing } = poolOf(fakeDevice(4), { startFails: () => true });
  assert.equal(await none.info(), null);
  assert.equal(failing.alive().length, 0, 'a worker that could not start is ended');
});

test('a spare that could not start is replaced when a run takes it', async () => {
  // The spare made after the first run (the second worker made, on one CPU) fails.
  for (const how of ['cannotStart', 'startFails']) {
    const { info, world, pool } = poolOf(fakeDevice(1), { [how]: (index) => index === 1 });
    assert.equal((await wholeRun(world, pool, info)).kind, 'finished', how);
    const second = await wholeRun(world, pool, info);
    assert.equal(second.kind, 'finished', `${how}: ${JSON.stringify(second.failure)}`);
    assert.equal(world.made, 4, how);
  }
});

test('a lent worker ends when its run\'s signal aborts, and the signal keeps none of them', async () => {
  const { world, pool } = poolOf(fakeDevice(4));
  const controller = new AbortController();
  const { signal } = controller;
  const spare = await pool.lend(signal);
  assert.equal(spare, world.workers[0], 'the spare is lent first');
  assert.equal(world.workers.length, 1, 'no other worker is started for it');
  const started = await pool.lend(signal);
  assert.equal(started, world.workers[1]);
  assert.equal(spare.terminated || started.terminated, false);
  controller.abort();
  assert.equal(spare.terminated && started.terminated, true);
  assert.equal(getEventListeners(signal, 'abort').length, 0);
});

test('a lend rejects once its signal aborts, and what it started ends', async () => {
  const loads = gate();
  const cases = [
    // where the signal aborts, the workers the pool made for the lend
    ['before the lend', 0],
    ['while the spare loads', 1],
    ['while a worker loads after a spare that could not start', 2],
  ];
  for (const [when, made] of cases) {
    const world = fakeWorld({
      info: fakeInfo(),
      startFails: (index) => made === 2 && index === 0,
      beforeLoad: (worker) => (worker.index === made - 1 ? loads.promise : undefined),
    });
    const pool = createPool({ newWorker: world.newWorker, compile: world.compile,
                              device: fakeDevice(2) });
    if (made === 2) await pool.info();
    const controller = new AbortController();
    if (made === 0) controller.abort();
    const lent = pool.lend(controller.signal);
    lent.catch(() => {});
    if (made > 0) {
      await until(() => world.workers[made - 1]?.sent.length === 1, when);
      controller.abort();
    }
    await assert.rejects(lent, { name: 'AbortError' }, when);
    loads.open();
    await tick();
    assert.equal(world.made, Math.max(made, 1), when);
    // The pool's spare, as it was made with the pool, stays the pool's when no lend took it.
    const ended = world.workers.filter((worker) => worker.terminated).length;
    assert.equal(ended, made === 0 ? 0 : made, when);
    assert.deepEqual(world.workers.flatMap((worker) => worker.late), [], when);
  }
});

test('nextMessage: the message of its type, or the reason a failed message or a death gives', async () => {
  const { world, pool } = poolOf(fakeDevice(1));
  await pool.info();
  const worker = world.workers[0];
  const listening = worker.listeners;
  const next = nextMessage(worker, kMessages.checked.type);
  worker.post(message(kMessages.read.type, { offset: 0, count: 1 }));  // not the one waited for
  const checked = message(kMessages.checked.type, {
    genuine: true, text: '', computed: '', readFailed: false, size: 1, ms: 0,
  });
  worker.post(checked);
  assert.deepEqual(await next, checked);
  const failing = nextMessage(worker, kMessages.checked.type);
  worker.post(message(kMessages.failed.type, { job: 'check', number: undefined, message: 'no memory' }));
  await assert.rejects(failing, { message: 'no memory' });
  const dying = nextMessage(worker, kMessages.checked.type);
  worker.die('the tab crashed');
  await assert.rejects(dying, { message: 'the tab crashed' });
  const silent = nextMessage(worker, kMessages.checked.type);
  worker.die();
  await assert.rejects(silent, { message: 'the worker stopped' });
  assert.equal(worker.listeners, listening, 'nextMessage left its listeners behind');
});

// A run's waits: each rejects with the signal's reason once it aborts, and leaves no listener
// behind, whether it was answered or aborted.
test('nextMessage and abortable with a signal: aborted, or answered, they leave no listener', async () => {
  const { world, pool } = poolOf(fakeDevice(1));
  await pool.info();
  const worker = world.workers[0];
  const listening = worker.listeners;
  const checked = message(kMessages.checked.type, {
    genuine: true, text: '', computed: '', readFailed: false, size: 1, ms: 0,
  });
  const waits = {
    nextMessage: (signal) => nextMessage(worker, kMessages.checked.type, signal),
    abortable: (signal) => abortable(nextMessage(worker, kMessages.checked.type), signal),
  };
  for (const [name, wait] of Object.entries(waits)) {
    const answered = new AbortController();
    const answer = wait(answered.signal);
    worker.post(checked);
    assert.deepEqual(await answer, checked, name);
    assert.equal(getEventListeners(answered.signal, 'abort').length, 0, `${name} answered`);

    const aborted = new AbortController();
    const stopped = wait(aborted.signal);
    aborted.abort();
    await assert.rejects(stopped, { name: 'AbortError' }, name);
    await assert.rejects(wait(aborted.signal), { name: 'AbortError' }, `${name}, aborted before`);
    worker.post(checked);  // the abortable's own wait is answered, and ends
    await tick();
    assert.equal(getEventListeners(aborted.signal, 'abort').length, 0, `${name} aborted`);
  }
  assert.equal(worker.listeners, listening, 'listeners left on the worker');
});

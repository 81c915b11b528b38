// The pool: the module compiled once, one spare, workers lent to a run and ended with it, the
// budget of workers a device is given; nextMessage.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { kMessages, message } from '../../messages.js';
import { createPool, nextMessage, workerBudget } from '../../pool.js';
import { startRun } from '../../run.js';
import { fakeDevice, fakeFile, fakeInfo, fakeWorld, recorder } from './fakes.mjs';

test('the budget: one worker per CPU, per track and per GiB, and one at the least', () => {
  const cases = [
    // tracks, CPUs, GiB (undefined: not reported), workers
    [10, 8, undefined, 8],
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
  const outcome = await run.outcome;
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
  assert.equal(world.compiles, 1);
  const given = new Set(world.workers.map((worker) =>
    worker.sent.find(({ data }) => data.type === kMessages.load.type).data.wasm));
  assert.equal(given.size, 1);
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

test('a lent worker ends when its run\'s signal aborts; none is lent to an aborted run', async () => {
  const { world, pool } = poolOf(fakeDevice(4));
  const controller = new AbortController();
  const worker = await pool.lend(controller.signal);
  assert.equal(worker, world.workers[0], 'the spare is lent first');
  assert.equal(worker.terminated, false);
  controller.abort();
  assert.equal(worker.terminated, true);
  const aborted = new AbortController();
  aborted.abort();
  assert.equal(await pool.lend(aborted.signal), null);
  assert.equal(world.alive().length, 0);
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
  assert.equal(worker.listeners, listening, 'nextMessage left its listeners behind');
});

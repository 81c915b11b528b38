// What every file of the page's tests uses: the environment tests/CMakeLists.txt gives a case,
// a pause, and how long a case waits for the page on a busy machine.
import assert from 'node:assert/strict';

export const env = (name) => {
  assert.ok(process.env[name], `${name} is not set`);
  return process.env[name];
};
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The page ready (its first worker has compiled and loaded the module), or a format's run.
export const kPageTimeoutMs = 20 * 60 * 1000;
// A session's run.
export const kRunTimeoutMs = 10 * 60 * 1000;
// What the page does at once in answer to the test (Stop, a read let go), or a second run of a
// file whose first already ran once: far less than a first run.
export const kStepTimeoutMs = 3 * 60 * 1000;

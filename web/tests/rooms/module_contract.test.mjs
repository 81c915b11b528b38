// The fake module of the rooms' tests (fakeGrMusic) held to the module's contract
// (module_contract.mjs), which the built module keeps too (web/tests/module_contract_test.mjs).
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fakeGrMusic, fakeMusic } from './fake_module.mjs';
import { contractRows, kContract } from './module_contract.mjs';

const rows = await contractRows(async () => fakeGrMusic(), fakeMusic());

test('the fake module answers every case of the module\'s contract as the module does', () => {
  assert.deepEqual(rows.map(([name]) => name), Object.keys(kContract));
  for (const [name, lines] of rows) assert.deepEqual(lines, kContract[name], name);
});

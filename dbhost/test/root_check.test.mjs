import assert from 'node:assert/strict';
import { test } from 'node:test';
import { decode } from '@surrealdb/cbor';
import { RootCheck, basicCredentials } from '../src/root_check.mjs';

// Stands in for the engine's signin, counting the password checks it is asked for.
function countingEngine(password) {
  const engine = {
    checks: 0,
    password,
    async execute(bytes) {
      engine.checks += 1;
      const [{ user, pass }] = decode(bytes).params;
      if (user !== 'root' || pass !== engine.password) throw new Error('There was a problem with authentication');
      return new Uint8Array([0x60]);
    },
  };
  return engine;
}

test('an accepted pair is remembered for a minute, a refused one never', async () => {
  let clock = 0;
  const engine = countingEngine('right');
  const check = new RootCheck(engine, () => clock);
  const steps = [
    { at: 0, pass: 'right', accepted: true, checks: 1 },
    { at: 59_000, pass: 'right', accepted: true, checks: 1 },
    { at: 59_000, pass: 'wrong', accepted: false, checks: 2 },
    { at: 59_500, pass: 'wrong', accepted: false, checks: 3 },
    { at: 60_001, pass: 'right', accepted: true, checks: 4 },
  ];
  for (const step of steps) {
    clock = step.at;
    assert.equal(await check.accepts({ user: 'root', pass: step.pass }), step.accepted, `${step.pass} at ${step.at}`);
    assert.equal(engine.checks, step.checks, `${step.pass} at ${step.at}`);
  }
  engine.password = 'changed';
  clock = 200_000;
  assert.equal(await check.accepts({ user: 'root', pass: 'right' }), false, 'a changed password is seen once the pair expires');
});

test('reads HTTP Basic credentials', () => {
  const encoded = (text) => `Basic ${Buffer.from(text).toString('base64')}`;
  const cases = [
    { header: encoded('root:pa:ss'), expected: { user: 'root', pass: 'pa:ss' } },
    { header: encoded('ünï:'), expected: { user: 'ünï', pass: '' } },
    { header: encoded('no colon'), expected: null },
    { header: 'Bearer abc', expected: null },
    { header: undefined, expected: null },
  ];
  for (const row of cases) assert.deepEqual(basicCredentials(row.header), row.expected, String(row.header));
});

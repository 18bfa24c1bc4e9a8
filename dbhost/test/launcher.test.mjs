import assert from 'node:assert/strict';
import { test } from 'node:test';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT_ENV, StdioHost, temporaryDir } from '../test-support/hosts.mjs';

function glibcOlderThan238() {
  try {
    const [major, minor] = execFileSync('getconf', ['GNU_LIBC_VERSION'], { encoding: 'utf8' })
      .replace('glibc ', '')
      .split('.')
      .map(Number);
    return major < 2 || (major === 2 && minor < 38);
  } catch {
    return false;
  }
}

test('the launcher runs from any directory and preloads the shim only on older glibc', async (t) => {
  const cache = temporaryDir(t);
  const elsewhere = temporaryDir(t);
  const env = { ...ROOT_ENV, XDG_CACHE_HOME: cache };
  const host = new StdioHost(env, { cwd: elsewhere });
  t.after(() => host.stop());
  assert.match((await host.call('version')).result, /^surrealdb-2\./);

  // The launcher execs node, so the child is the host itself.
  assert.match(fs.readFileSync(`/proc/${host.child.pid}/cmdline`, 'utf8'), /node\0.*main\.mjs/);
  const environ = fs.readFileSync(`/proc/${host.child.pid}/environ`, 'utf8').split('\0');
  const preload = environ.find((entry) => entry.startsWith('LD_PRELOAD='));
  const built = fs.readdirSync(path.join(cache, 'velka/dbhost')).filter((name) => name.endsWith('.so'));
  if (glibcOlderThan238()) {
    assert.equal(built.length, 1);
    assert.equal(preload, `LD_PRELOAD=${path.join(cache, 'velka/dbhost', built[0])}`);
  } else {
    assert.equal(preload, undefined);
  }
});

test('hosts starting together share one shim build', async (t) => {
  const cache = temporaryDir(t);
  const hosts = Array.from({ length: 4 }, () => new StdioHost({ ...ROOT_ENV, XDG_CACHE_HOME: cache }));
  t.after(() => Promise.all(hosts.map((host) => host.stop())));
  const versions = await Promise.all(hosts.map((host) => host.call('version')));
  versions.forEach((answer) => assert.match(answer.result, /^surrealdb-2\./));
  if (glibcOlderThan238()) {
    assert.deepEqual(fs.readdirSync(path.join(cache, 'velka/dbhost')).filter((n) => !n.endsWith('.so')), [], 'no partial files left');
  }
});

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { spawn } from 'node:child_process';
import { Tagged } from '@surrealdb/cbor';
import { CREDENTIALS, LAUNCHER, ROOT_ENV, StdioHost, exitWithin, hostEnv, statuses } from '../test-support/hosts.mjs';

async function withHost(t, env) {
  const host = new StdioHost(env);
  t.after(() => host.stop());
  return host;
}

async function selectDatabase(host) {
  const answer = await host.call('use', ['test_ns', 'test_db']);
  assert.equal(answer.error, undefined);
}

test('answers many concurrent requests by id, in the order they finish', async (t) => {
  const host = await withHost(t);
  const slow = host.call('query', ['SLEEP 300ms; RETURN "slow"']);
  const fast = Array.from({ length: 64 }, (_, n) => host.call('query', ['RETURN $n * 2', { n }]));
  const answers = await Promise.all(fast);
  answers.forEach((answer, n) => {
    assert.equal(answer.id, n + 2);
    assert.deepEqual(answer.result.map((entry) => entry.result), [n * 2]);
  });
  assert.equal((await slow).result[1].result, 'slow');
  assert.equal(host.arrivals.at(-1), 1, 'the slow request is answered last');
});

test('signin succeeds exactly with the credentials from the environment', async (t) => {
  const host = await withHost(t);
  const cases = [
    { name: 'matching', credentials: CREDENTIALS, ok: true },
    { name: 'wrong password', credentials: { user: CREDENTIALS.user, pass: 'nope' }, ok: false },
    { name: 'wrong user', credentials: { user: 'root', pass: CREDENTIALS.pass }, ok: false },
    { name: 'empty password', credentials: { user: CREDENTIALS.user, pass: '' }, ok: false },
  ];
  for (const row of cases) {
    const answer = await host.call('signin', [row.credentials]);
    if (row.ok) {
      assert.equal(typeof answer.result, 'string', row.name);
      assert.ok(answer.result.length > 20, row.name);
    } else {
      assert.equal(answer.error?.code, -32000, row.name);
      assert.match(answer.error.message, /problem with authentication/, row.name);
    }
  }
});

test('query binds parameters and reports failed statements as ERR entries', async (t) => {
  const host = await withHost(t);
  await selectDatabase(host);
  const text = [
    'CREATE note:1 SET body = $body, count = $count',
    'CREATE note:1 SET body = "again"',
    'SELECT body, count FROM note:1',
    'THROW "boom"',
  ].join('; ');
  const body = 'quote " and `tick`; DROP TABLE note;';
  const { result } = await host.call('query', [text, { body, count: 3 }]);
  assert.deepEqual(statuses(result), ['OK', 'ERR', 'OK', 'ERR']);
  assert.match(result[1].result, /Database record `note:1` already exists/);
  assert.deepEqual(result[2].result, [{ body, count: 3 }]);
  assert.match(result[3].result, /boom/);
});

test('a failed transaction reports every statement', async (t) => {
  const host = await withHost(t);
  await selectDatabase(host);
  const { result } = await host.call('query', ['BEGIN; CREATE item:1; CREATE item:1; COMMIT; SELECT * FROM item']);
  assert.deepEqual(statuses(result), ['ERR', 'ERR', 'OK']);
  assert.match(result[0].result, /failed transaction/);
  assert.match(result[1].result, /already exists/);
  assert.deepEqual(result[2].result, []);
});

test('engine values keep their SurrealDB tags', async (t) => {
  const host = await withHost(t);
  await selectDatabase(host);
  const { result } = await host.call('query', [
    'RETURN [d"2024-05-06T07:08:09.123456789Z", note:abc, NONE, NULL, 1.5dec, u"0190d9b8-1c51-7a60-9d85-4c8fd6b4b7a4", 90s]',
  ]);
  const [datetime, record, none, nil, decimal, uuid, duration] = result[0].result;
  assert.deepEqual(datetime, new Tagged(12, [1714979289, 123456789]));
  assert.deepEqual(record, new Tagged(8, ['note', 'abc']));
  assert.deepEqual(none, new Tagged(6, null));
  assert.equal(nil, null);
  assert.deepEqual(decimal, new Tagged(10, '1.5'));
  assert.equal(uuid.tag, 37);
  assert.equal(duration.tag, 14);
});

test('method failures answer with an error and code -32000', async (t) => {
  const host = await withHost(t);
  const cases = [
    { method: 'query', params: ['SELECT FROM WHERE'], message: /Parse error/ },
    { method: 'no_such_method', params: [], message: /Method not found/ },
    { method: 'query', params: [42], message: /Invalid params/ },
  ];
  for (const row of cases) {
    const answer = await host.call(row.method, row.params);
    assert.equal(answer.error?.code, -32000, row.method);
    assert.match(answer.error.message, row.message);
  }
  const ping = await host.call('ping');
  assert.deepEqual(ping.result, new Tagged(6, null));
});

test('a request that is not an RPC map gets an error and the host keeps serving', async (t) => {
  const host = await withHost(t);
  const answered = new Promise((resolve) => {
    const poll = setInterval(() => {
      if (host.arrivals.includes(null)) {
        clearInterval(poll);
        resolve();
      }
    }, 10);
  });
  host.sendRaw(Buffer.from([0x83, 0x01, 0x02, 0x03]));
  await answered;
  const version = await host.call('version');
  assert.match(version.result, /^surrealdb-2\./);
});

test('exits when its stdin closes', async () => {
  const host = new StdioHost();
  assert.match((await host.call('version')).result, /^surrealdb-/);
  host.child.stdin.end();
  assert.equal(await exitWithin(host.child, 5000), 0);
});

test('exits when its stdout breaks', async () => {
  const host = new StdioHost();
  await host.call('version');
  host.child.stdout.destroy();
  host.call('version');
  const code = await exitWithin(host.child, 5000);
  if (code === null) host.child.kill('SIGKILL');
  assert.notEqual(code, null);
});

test('refuses to start without root credentials and writes nothing to stdout', async () => {
  const cases = [
    { name: 'no password', env: { SURREALDB_USERNAME: 'root', SURREALDB_PASSWORD: undefined } },
    { name: 'no user', env: { SURREALDB_USERNAME: undefined, SURREALDB_PASSWORD: 'x' } },
    { name: 'empty user', env: { SURREALDB_USERNAME: '', SURREALDB_PASSWORD: 'x' } },
  ];
  for (const row of cases) {
    const child = spawn(LAUNCHER, ['--stdio'], { env: hostEnv(row.env) });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    assert.equal(await exitWithin(child, 5000), 1, row.name);
    assert.equal(stdout, '', row.name);
    assert.match(stderr, /SURREALDB_USERNAME and SURREALDB_PASSWORD/, row.name);
  }
});

test('usage errors exit with code 2', async () => {
  for (const args of [[], ['--stdio', 'extra'], ['serve'], ['serve', '--path', '/tmp/x', '--bind', 'nowhere']]) {
    const child = spawn(LAUNCHER, args, { env: hostEnv(ROOT_ENV) });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    assert.equal(await exitWithin(child, 5000), 2, args.join(' '));
    assert.match(stderr, /usage: dbhost/);
  }
});

test('concurrent writes are isolated: one create per id wins and no increment is lost', async (t) => {
  const host = await withHost(t);
  await selectDatabase(host);
  const creates = await Promise.all(
    Array.from({ length: 30 }, (_, n) => host.call('query', ['CREATE lease:k SET by = $n', { n }])),
  );
  const won = creates.filter((answer) => answer.result?.[0]?.status === 'OK');
  assert.equal(won.length, 1);

  await host.call('query', ['CREATE counter:1 SET n = 0']);
  await Promise.all(Array.from({ length: 30 }, () => host.call('query', ['UPDATE counter:1 SET n += 1'])));
  const [total] = (await host.call('query', ['SELECT VALUE n FROM ONLY counter:1'])).result;
  assert.equal(total.result, 30);
});

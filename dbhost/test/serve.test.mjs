import assert from 'node:assert/strict';
import { test } from 'node:test';
import { once } from 'node:events';
import { Tagged, decode } from '@surrealdb/cbor';
import WebSocket from 'ws';
import { parseArguments } from '../src/arguments.mjs';
import {
  CREDENTIALS,
  ROOT_ENV,
  SocketClient,
  StdioHost,
  exitWithin,
  httpRpc,
  startServe,
  statuses,
  temporaryDir,
} from '../test-support/hosts.mjs';

async function serving(t, options = {}) {
  const host = await startServe({ dataDir: options.dataDir ?? temporaryDir(t), ...options });
  t.after(() => host.stop());
  return host;
}

async function signedInClient(t, host, selection) {
  const client = await SocketClient.open(host.port);
  t.after(() => client.close());
  await client.result('signin', [CREDENTIALS]);
  if (selection) await client.result('use', selection);
  return client;
}

test('prints the ready line with the real port', async (t) => {
  const host = await serving(t);
  assert.match(host.line, /^listening on 127\.0\.0\.1:\d+\n$/);
  assert.notEqual(host.port, 0);
  const health = await fetch(host.url('/health'));
  assert.equal(health.status, 200);
});

test('binds loopback unless another address is given explicitly', async (t) => {
  assert.deepEqual(parseArguments(['serve', '--path', 'd']), { mode: 'serve', host: '127.0.0.1', port: 8000, dataDir: 'd' });
  assert.equal(parseArguments(['serve', '--bind', '[::1]:9', '--path', 'd']).host, '::1');
  const host = await serving(t, { bind: '0.0.0.0:0' });
  assert.match(host.line, /^listening on 0\.0\.0\.0:\d+\n$/);
});

test('a WebSocket connection may only signin, ping and version before signing in', async (t) => {
  const host = await serving(t);
  const client = await SocketClient.open(host.port);
  t.after(() => client.close());
  for (const [method, params] of [['query', ['RETURN 1']], ['use', ['a', 'b']], ['let', ['x', 1]]]) {
    const answer = await client.call(method, params);
    assert.equal(answer.error?.code, -32000, method);
    assert.match(answer.error.message, /^Not signed in/, method);
  }
  assert.deepEqual((await client.call('ping')).result, new Tagged(6, null));
  assert.match((await client.call('version')).result, /^surrealdb-2\./);

  const wrong = await client.call('signin', [{ user: CREDENTIALS.user, pass: 'wrong' }]);
  assert.match(wrong.error?.message, /problem with authentication/);
  assert.match((await client.call('query', ['RETURN 1'])).error?.message, /^Not signed in/);

  assert.equal(typeof (await client.result('signin', [CREDENTIALS])), 'string');
  const [entry] = await client.result('query', ['RETURN 1']);
  assert.equal(entry.result, 1);
});

test('only root sign-in is accepted and unserved methods are refused', async (t) => {
  const host = await serving(t);
  const client = await signedInClient(t, host);
  const scoped = await client.call('signin', [{ ...CREDENTIALS, ns: 'a', db: 'b' }]);
  assert.equal(scoped.error?.code, -32602);
  for (const method of ['let', 'unset', 'select', 'live', 'authenticate']) {
    assert.equal((await client.call(method, [])).error?.code, -32601, method);
  }
});

test('each connection keeps its own namespace and database', async (t) => {
  const host = await serving(t);
  const first = await signedInClient(t, host, ['ns_one', 'db_one']);
  const second = await signedInClient(t, host, ['we`ird ns', 'db; REMOVE NAMESPACE ns_one']);
  const text = 'CREATE thing:1 SET owner = $owner; SELECT owner FROM thing';
  const [a, b] = await Promise.all([
    first.result('query', [text, { owner: 'first' }]),
    second.result('query', [text, { owner: 'second' }]),
  ]);
  assert.deepEqual(statuses(a), ['OK', 'OK'], 'the USE entry is not in the answer');
  assert.deepEqual(a[1].result, [{ owner: 'first' }]);
  assert.deepEqual(b[1].result, [{ owner: 'second' }]);

  const unselected = await signedInClient(t, host);
  const [entry] = await unselected.result('query', ['SELECT * FROM thing']);
  assert.equal(entry.status, 'ERR');
  assert.match(entry.result, /Specify a namespace/);

  // NONE keeps a choice, null clears it.
  await first.result('use', [new Tagged(6, null), 'db_two']);
  assert.deepEqual((await first.result('query', ['SELECT * FROM thing']))[0].result, []);
  await first.result('use', [null, null]);
  assert.match((await first.result('query', ['SELECT * FROM thing']))[0].result, /Specify a namespace/);
});

test('parse errors point into the text as the client sent it', async (t) => {
  const host = await serving(t);
  const client = await signedInClient(t, host, ['ns', 'db']);
  const stdio = new StdioHost();
  t.after(() => stdio.stop());
  await stdio.call('use', ['ns', 'db']);
  for (const text of ['SELECT * FROM FROM WHERE', 'RETURN 1;\nRETURN 2;\nSELECT ,', '\n'.repeat(9) + 'RETURN )']) {
    const served = (await client.call('query', [text])).error?.message;
    const direct = (await stdio.call('query', [text])).error?.message;
    assert.match(direct, /Parse error/);
    assert.equal(served, direct, JSON.stringify(text));
  }
});

test('many requests in flight on one connection get their own answers', async (t) => {
  const host = await serving(t);
  const client = await signedInClient(t, host, ['load', 'load']);
  const answers = await Promise.all(
    Array.from({ length: 500 }, (_, n) => client.result('query', ['RETURN $n', { n }])),
  );
  answers.forEach((entries, n) => assert.equal(entries[0].result, n));
});

test('HTTP POST /rpc checks Basic credentials on every request', async (t) => {
  const host = await serving(t);
  const selection = { ns: 'web', db: 'site' };
  const created = await httpRpc(host.port, { id: 7, method: 'query', params: ['CREATE page:1 SET title = $t', { t: 'Home' }] }, selection);
  assert.equal(created.status, 200);
  assert.equal(created.answer.id, 7);
  assert.deepEqual(statuses(created.answer.result), ['OK']);

  const socket = await signedInClient(t, host, ['web', 'site']);
  assert.deepEqual((await socket.result('query', ['SELECT title FROM page']))[0].result, [{ title: 'Home' }]);

  const refusals = [
    { name: 'wrong password', credentials: { user: CREDENTIALS.user, pass: 'x' } },
    { name: 'wrong user', credentials: { user: 'someone', pass: CREDENTIALS.pass } },
    { name: 'no credentials', credentials: null },
  ];
  for (const row of refusals) {
    const refused = await httpRpc(host.port, { id: 8, method: 'query', params: ['SELECT * FROM page'] }, { ...selection, credentials: row.credentials });
    assert.equal(refused.status, 401, row.name);
    assert.equal(refused.answer.id, 8, row.name);
    assert.match(refused.answer.error.message, /authentication/, row.name);
  }

  const wrongType = await fetch(host.url('/rpc'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
  assert.equal(wrongType.status, 415);
  assert.equal((await fetch(host.url('/elsewhere'))).status, 404);
  assert.equal((await fetch(host.url('/rpc'))).status, 405);
});

test('data survives a restart on the same path, and the path serves one host at a time', async (t) => {
  const dataDir = temporaryDir(t);
  const first = await startServe({ dataDir });
  const writer = await SocketClient.open(first.port);
  await writer.result('signin', [CREDENTIALS]);
  await writer.result('use', ['keep', 'keep']);
  assert.deepEqual(statuses(await writer.result('query', ['CREATE kept:1 SET n = 42'])), ['OK']);

  await assert.rejects(startServe({ dataDir }), /in use by process/);

  writer.close();
  await first.stop();
  const second = await serving(t, { dataDir });
  const reader = await signedInClient(t, second, ['keep', 'keep']);
  const [entry] = await reader.result('query', ['SELECT n FROM kept:1']);
  assert.deepEqual(entry.result, [{ n: 42 }]);
});

test('a host killed outright leaves no lock in the way and keeps what it wrote', async (t) => {
  const dataDir = temporaryDir(t);
  const first = await startServe({ dataDir });
  const writer = await SocketClient.open(first.port);
  await writer.result('signin', [CREDENTIALS]);
  await writer.result('use', ['keep', 'keep']);
  assert.deepEqual(statuses(await writer.result('query', ['CREATE kept:2 SET n = 7'])), ['OK']);
  first.child.kill('SIGKILL');
  await exitWithin(first.child, 5000);

  const second = await serving(t, { dataDir });
  const reader = await signedInClient(t, second, ['keep', 'keep']);
  assert.deepEqual((await reader.result('query', ['SELECT n FROM kept:2']))[0].result, [{ n: 7 }]);
});

test('a changed root password replaces the old one on restart', async (t) => {
  const dataDir = temporaryDir(t);
  const first = await startServe({ dataDir });
  await first.stop();
  const rotated = { user: CREDENTIALS.user, pass: 'rotated secret' };
  const host = await serving(t, { dataDir, env: { SURREALDB_USERNAME: rotated.user, SURREALDB_PASSWORD: rotated.pass } });
  const client = await SocketClient.open(host.port);
  t.after(() => client.close());
  assert.match((await client.call('signin', [CREDENTIALS])).error?.message, /authentication/);
  assert.equal(typeof (await client.result('signin', [rotated])), 'string');
});

test('WebSocket upgrades need the cbor subprotocol and messages must be binary', async (t) => {
  const host = await serving(t);
  const plain = new WebSocket(`ws://127.0.0.1:${host.port}/rpc`);
  const [error] = await once(plain, 'error');
  assert.match(error.message, /400/);

  const client = await SocketClient.open(host.port);
  t.after(() => client.close());
  client.ws.send('{"id":1,"method":"ping"}');
  const [data] = await once(client.ws, 'message');
  assert.equal(decode(new Uint8Array(data)).error.code, -32600);
  assert.deepEqual(await client.result('ping'), new Tagged(6, null), 'the connection stays usable');
});

test('the JavaScript SDK works against the host', async (t) => {
  const { Surreal } = await import('surrealdb');
  const host = await serving(t);
  const db = new Surreal({ websocketImpl: WebSocket });
  await db.connect(`ws://127.0.0.1:${host.port}/rpc`);
  t.after(() => db.close());
  await db.signin({ username: CREDENTIALS.user, password: CREDENTIALS.pass });
  await db.use({ namespace: 'sdk', database: 'sdk' });
  const [rows] = await db.query('CREATE type::thing("row", $id) SET v = $v; ', { id: 'a', v: 5 });
  assert.equal(rows[0].v, 5);
});

test('refuses to serve without root credentials', async (t) => {
  await assert.rejects(
    startServe({ dataDir: temporaryDir(t), env: { ...ROOT_ENV, SURREALDB_PASSWORD: undefined } }),
    /SURREALDB_USERNAME and SURREALDB_PASSWORD/,
  );
});

test('stops on SIGTERM', async (t) => {
  const host = await startServe({ dataDir: temporaryDir(t) });
  host.child.kill('SIGTERM');
  assert.equal(await exitWithin(host.child, 5000), 0);
});

test('serves over TLS only with both a certificate and its key', () => {
  assert.deepEqual(parseArguments(['serve', '--path', 'd', '--tls-cert', 'c.pem', '--tls-key', 'k.pem']).tls,
    { certFile: 'c.pem', keyFile: 'k.pem' });
  assert.equal(parseArguments(['serve', '--path', 'd']).tls, undefined);
  assert.throws(() => parseArguments(['serve', '--path', 'd', '--tls-cert', 'c.pem']), /--tls-cert and --tls-key go together/);
  assert.throws(() => parseArguments(['serve', '--path', 'd', '--tls-key', 'k.pem']), /--tls-cert and --tls-key go together/);
});

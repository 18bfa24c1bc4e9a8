import assert from 'node:assert/strict';
import { test } from 'node:test';
import { onlyReads } from '../src/engine_access.mjs';
import { writeArray, writeHead, writeMap, writeText } from '../src/cbor_raw.mjs';

const request = (method, params) =>
  writeMap([['id', writeHead(0, 1)], ['method', writeText(method)], ['params', writeArray(params)]]);
const query = (text) => request('query', [writeText(text)]);

test('only queries without a writing word run beside others', () => {
  const cases = [
    [query('SELECT * FROM task WHERE user_id = $user_id'), true],
    [query('USE NS `a` DB `b`;\nSELECT * FROM type::thing($tb, $id)'), true],
    [query('SLEEP 10ms; RETURN 1'), true],
    [query('UPDATE task SET state = "Processing" WHERE id = $id'), false],
    [query('select * from (create note:1)'), false],
    [query('BEGIN TRANSACTION; SELECT 1; COMMIT TRANSACTION;'), false],
    [query('DEFINE INDEX i ON t FIELDS f'), false],
    [query('RETURN fn::custom()'), false],
    [request('ping', []), true],
    [request('version', []), true],
    [request('signin', [writeText('x')]), false],
    [request('use', [writeText('a'), writeText('b')]), false],
    [writeText('not a request'), false],
  ];
  for (const [bytes, reads] of cases) assert.equal(onlyReads(bytes), reads);
});

// The embedded SurrealDB engine, loaded straight from its native binding: the package's own entry
// point pulls in the whole JavaScript SDK, which the host does not need.
import { createRequire } from 'node:module';
import { decode } from '@surrealdb/cbor';
import { writeArray, writeHead, writeMap, writeText } from './cbor_raw.mjs';
import { isolated } from './engine_access.mjs';
import { quoteIdentifier } from './surql.mjs';

const require = createRequire(import.meta.url);

function loadBinding() {
  // The package's exports map hides the binding; it sits beside the entry point, which resolving
  // (without loading) finds.
  const entry = new URL(import.meta.resolve('@surrealdb/node'));
  return require(new URL(`surrealdb-node.linux-${process.arch}-gnu.node`, entry).pathname);
}

export async function openEngine(url) {
  const { SurrealNodeEngine } = loadBinding();
  return isolated(await SurrealNodeEngine.connect(url, {}));
}

// Runs a query of the host's own, with bound values, and returns its statement entries; a statement
// that failed throws with the database's message.
async function hostQuery(engine, text, vars) {
  const varEntries = Object.entries(vars).map(([name, value]) => [name, writeText(value)]);
  const request = writeMap([
    ['id', writeHead(0, 0)],
    ['method', writeText('query')],
    ['params', writeArray([writeText(text), writeMap(varEntries)])],
  ]);
  const entries = decode(await engine.execute(request));
  for (const entry of entries) {
    if (entry.status !== 'OK') throw new Error(String(entry.result));
  }
  return entries;
}

const ARGON2_HASH = /^\$argon2id\$[A-Za-z0-9$=,+/]+$/;

// Defines the root user from the given credentials, replacing an older definition of the same user
// so that a changed password takes effect and the previous one stops working. DEFINE USER takes its
// password only as a literal, so the engine hashes the bound password first and the statement
// carries that hash, whose alphabet is checked to need no quoting.
export async function defineRootUser(engine, { user, pass }) {
  const [hashed] = await hostQuery(engine, 'RETURN crypto::argon2::generate($pass)', { pass });
  const hash = hashed.result;
  if (typeof hash !== 'string' || !ARGON2_HASH.test(hash)) throw new Error('unexpected password hash from the engine');
  await hostQuery(engine, `DEFINE USER OVERWRITE ${quoteIdentifier(user)} ON ROOT PASSHASH "${hash}" ROLES OWNER`, {});
}

export function rootCredentials(env) {
  const user = env.SURREALDB_USERNAME;
  const pass = env.SURREALDB_PASSWORD;
  if (!user || !pass) throw new Error('SURREALDB_USERNAME and SURREALDB_PASSWORD must both be set and non-empty');
  return { user, pass };
}

// Checks root credentials by signing in to the engine, as every HTTP request must. A password check
// is an argon2 run of about 100 ms, so a pair the engine accepted is remembered for a short while,
// under a digest keyed per process; refusals are never remembered.
import { createHmac, randomBytes } from 'node:crypto';
import { CBOR_NULL, writeArray, writeMap, writeText } from './cbor_raw.mjs';

const REMEMBER_MS = 60_000;
const REMEMBER_AT_MOST = 64;

export class RootCheck {
  #engine;
  #key = randomBytes(32);
  #acceptedUntil = new Map();

  constructor(engine, now = () => Date.now()) {
    this.#engine = engine;
    this.now = now;
  }

  async accepts({ user, pass }) {
    const digest = createHmac('sha256', this.#key).update(user).update('\0').update(pass).digest('base64');
    if ((this.#acceptedUntil.get(digest) ?? 0) > this.now()) return true;
    if (!(await signin(this.#engine, user, pass))) return false;
    if (this.#acceptedUntil.size >= REMEMBER_AT_MOST) this.#acceptedUntil.clear();
    this.#acceptedUntil.set(digest, this.now() + REMEMBER_MS);
    return true;
  }
}

async function signin(engine, user, pass) {
  const request = writeMap([
    ['id', CBOR_NULL],
    ['method', writeText('signin')],
    ['params', writeArray([writeMap([['user', writeText(user)], ['pass', writeText(pass)]])])],
  ]);
  try {
    await engine.execute(request);
    return true;
  } catch {
    return false;
  }
}

// The user and password of an HTTP Basic authorization header, or null.
export function basicCredentials(header) {
  const match = /^Basic\s+([A-Za-z0-9+/=]+)\s*$/i.exec(header ?? '');
  if (!match) return null;
  const decoded = Buffer.from(match[1], 'base64').toString('utf8');
  const colon = decoded.indexOf(':');
  if (colon < 0) return null;
  return { user: decoded.slice(0, colon), pass: decoded.slice(colon + 1) };
}

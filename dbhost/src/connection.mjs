// One client connection of `serve`. All connections share one engine, whose namespace/database
// selection and auth state are single and would leak between clients, so each connection keeps its
// own: sign-in gates it, `use` is recorded here, and every query runs with the connection's USE
// in front of it.
import { decode, Tagged } from '@surrealdb/cbor';
import { arrayItems, CBOR_NONE, mapEntries, textAt, writeArray, writeMap, writeText } from './cbor_raw.mjs';
import {
  ENGINE_ERROR,
  INVALID_PARAMS,
  METHOD_NOT_FOUND,
  RpcError,
  answerForFailure,
  parseRequest,
  resultAnswer,
} from './rpc.mjs';
import { useStatement } from './surql.mjs';

const OPEN_METHODS = new Set(['signin', 'ping', 'version']);

export const NOT_SIGNED_IN = 'Not signed in: only signin, ping and version are allowed before a successful signin';

export class Connection {
  #engine;

  constructor(engine, { signedIn = false, namespace = null, database = null } = {}) {
    this.#engine = engine;
    this.signedIn = signedIn;
    this.selection = { namespace, database };
  }

  // The whole answer message for one request message.
  async answer(bytes) {
    let id;
    try {
      const request = parseRequest(bytes);
      id = request.id;
      return resultAnswer(id, await this.#dispatch(request, bytes));
    } catch (failure) {
      return answerForFailure(failure.id ?? id, failure);
    }
  }

  async #dispatch(request, bytes) {
    const { method } = request;
    if (!this.signedIn && !OPEN_METHODS.has(method)) throw new RpcError(ENGINE_ERROR, NOT_SIGNED_IN);
    switch (method) {
      case 'ping':
      case 'version':
        return this.#engine.execute(bytes);
      case 'signin':
        return this.#signin(request, bytes);
      case 'use':
        this.#use(request);
        return CBOR_NONE;
      case 'query':
        return this.#query(request);
      default:
        throw new RpcError(METHOD_NOT_FOUND, `Method not found: ${method} is not served by this host`);
    }
  }

  async #signin(request, bytes) {
    const [credentials] = decodeParams(request);
    // Only root: a namespace, database or record sign-in would change the auth of the engine's one
    // session under every other connection.
    const keys = credentials && typeof credentials === 'object' ? Object.keys(credentials) : [];
    if (keys.length !== 2 || !keys.includes('user') || !keys.includes('pass')) {
      throw new RpcError(INVALID_PARAMS, 'Invalid params: signin takes the root credentials {user, pass}');
    }
    this.signedIn = false;
    const token = await this.#engine.execute(bytes);
    this.signedIn = true;
    return token;
  }

  #use(request) {
    const params = decodeParams(request);
    const next = { ...this.selection };
    ['namespace', 'database'].forEach((name, index) => {
      const value = params[index];
      // NONE (or leaving it out) keeps the current choice, null clears it.
      if (value === undefined || (value instanceof Tagged && value.tag === 6)) return;
      if (value === null) next[name] = null;
      else if (typeof value === 'string' && value.length > 0) next[name] = value;
      else throw new RpcError(INVALID_PARAMS, 'Invalid params: use takes [namespace, database] as texts');
    });
    useStatement(next); // refuses names that cannot be quoted
    this.selection = next;
  }

  async #query(request) {
    const params = request.params ? arrayItems(request.params) : [];
    const text = params.length ? textAt(params[0], 0) : undefined;
    if (text === undefined || params.length > 2) {
      throw new RpcError(INVALID_PARAMS, 'Invalid params: query takes [text, {name: value, ...}]');
    }
    const prefix = useStatement(this.selection);
    if (!prefix) return this.#engine.execute(writeRequest(request.id, 'query', params));
    const rewritten = [writeText(prefix + text), ...params.slice(1)];
    let answer;
    try {
      answer = await this.#engine.execute(writeRequest(request.id, 'query', rewritten));
    } catch (failure) {
      throw new RpcError(ENGINE_ERROR, withoutPrefixLine(String(failure?.message ?? failure)));
    }
    const entries = arrayItems(answer);
    const selected = mapEntries(entries[0]);
    if (textAt(selected.get('status'), 0) !== 'OK') {
      throw new RpcError(ENGINE_ERROR, textAt(selected.get('result'), 0) ?? 'the namespace or database cannot be selected');
    }
    return writeArray(entries.slice(1));
  }
}

// Parse errors count lines from the USE line in front of the client's text; number them as the
// client wrote them.
function withoutPrefixLine(message) {
  const earlier = (number) => String(Number(number) - 1).padStart(number.length);
  return message
    .replace(/--> \[(\d+):/g, (_, line) => `--> [${Number(line) - 1}:`)
    .replace(/^(\s*)(\d+)( \|)/gm, (_, indent, line, bar) => indent + earlier(line) + bar);
}

function writeRequest(id, method, params) {
  return writeMap([['id', id], ['method', writeText(method)], ['params', writeArray(params)]]);
}

function decodeParams(request) {
  let params;
  try {
    params = request.params ? decode(request.params) : [];
  } catch {
    params = null;
  }
  if (!Array.isArray(params)) throw new RpcError(INVALID_PARAMS, 'Invalid params: expected an array');
  return params;
}

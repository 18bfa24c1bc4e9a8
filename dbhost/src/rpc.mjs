// RPC messages as raw CBOR: a request is read just far enough to route it, an answer is written
// around the engine's result bytes.
import { CBOR_NULL, mapEntries, textAt, writeInteger, writeMap, writeText } from './cbor_raw.mjs';

export const ENGINE_ERROR = -32000;
export const INVALID_REQUEST = -32600;
export const METHOD_NOT_FOUND = -32601;
export const INVALID_PARAMS = -32602;

export class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// { id: raw bytes, method: text, params: raw bytes or undefined }. Throws RpcError with whatever id
// could be read, so the answer can still name its request.
export function parseRequest(bytes) {
  let entries;
  try {
    entries = mapEntries(bytes);
  } catch (error) {
    throw Object.assign(new RpcError(INVALID_REQUEST, `Invalid request: ${error.message}`), { id: CBOR_NULL });
  }
  const id = entries.get('id') ?? CBOR_NULL;
  const rawMethod = entries.get('method');
  const method = rawMethod && textAt(rawMethod, 0);
  if (method === undefined) {
    throw Object.assign(new RpcError(INVALID_REQUEST, 'Invalid request: the method must be a text'), { id });
  }
  return { id, method, params: entries.get('params') };
}

export function resultAnswer(id, result) {
  return writeMap([['id', id], ['result', result]]);
}

export function errorAnswer(id, code, message) {
  const error = writeMap([['code', writeInteger(code)], ['message', writeText(message)]]);
  return writeMap([['id', id], ['error', error]]);
}

// Engine failures arrive as thrown Errors carrying the server's own text.
export function answerForFailure(id, failure) {
  if (failure instanceof RpcError) return errorAnswer(id, failure.code, failure.message);
  return errorAnswer(id, ENGINE_ERROR, String(failure?.message ?? failure));
}

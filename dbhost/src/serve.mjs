// `dbhost serve`: one persistent engine behind WebSocket and HTTP RPC endpoints.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { lockDataDir } from './data_lock.mjs';
import { defineRootUser, openEngine, rootCredentials } from './engine.mjs';
import { Connection } from './connection.mjs';
import { CBOR_NULL } from './cbor_raw.mjs';
import { RootCheck, basicCredentials } from './root_check.mjs';
import { ENGINE_ERROR, INVALID_REQUEST, errorAnswer, parseRequest } from './rpc.mjs';

export const MAX_MESSAGE_LENGTH = 128 * 1024 * 1024;
const AUTH_FAILED = 'There was a problem with authentication';

export async function runServe({ host, port, dataDir, tls }, env) {
  const credentials = rootCredentials(env);
  // Read before the data directory is locked: a wrong path fails the start with nothing held.
  const tlsOptions = tls && { cert: readFileSync(tls.certFile), key: readFileSync(tls.keyFile) };
  const directory = path.resolve(dataDir);
  const releaseLock = lockDataDir(directory);
  const engine = await openEngine(`surrealkv://${directory}`);
  await defineRootUser(engine, credentials);

  const rootCheck = new RootCheck(engine);
  const handle = (request, response) => {
    route(engine, rootCheck, request, response).catch(() => response.destroy());
  };
  const server = tlsOptions ? https.createServer(tlsOptions, handle) : http.createServer(handle);
  const sockets = new WebSocketServer({
    noServer: true,
    maxPayload: MAX_MESSAGE_LENGTH,
    handleProtocols: (offered) => (offered.has('cbor') ? 'cbor' : false),
  });
  server.on('upgrade', (request, socket, head) => {
    const offered = (request.headers['sec-websocket-protocol'] ?? '').split(',').map((p) => p.trim());
    if (pathOf(request) !== '/rpc' || !offered.includes('cbor')) {
      socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    sockets.handleUpgrade(request, socket, head, (ws) => serveSocket(engine, ws));
  });

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const stop = () => {
    for (const client of sockets.clients) client.terminate();
    server.close();
    server.closeAllConnections();
    engine.free();
    releaseLock();
    process.exit(0);
  };
  // A reader of the ready line that goes away must not take the host down.
  process.stdout.on('error', () => {});
  // Installed before the ready line: whoever waits for it may signal at once.
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);

  const address = server.address();
  const shown = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  process.stdout.write(`listening on ${shown}:${address.port}\n`);
}

function serveSocket(engine, ws) {
  const connection = new Connection(engine);
  ws.on('message', async (data, isBinary) => {
    const answer = isBinary
      ? await connection.answer(Buffer.isBuffer(data) ? data : Buffer.concat(data))
      : errorAnswer(CBOR_NULL, INVALID_REQUEST, 'Invalid request: messages are binary CBOR frames');
    if (ws.readyState === ws.OPEN) ws.send(answer, { binary: true });
  });
  ws.on('error', () => ws.terminate());
}

async function route(engine, rootCheck, request, response) {
  const pathname = pathOf(request);
  if (pathname === '/health') {
    if (request.method !== 'GET' && request.method !== 'HEAD') return reply(response, 405, { Allow: 'GET, HEAD' });
    return reply(response, 200);
  }
  if (pathname === '/rpc') {
    if (request.method !== 'POST') return reply(response, 405, { Allow: 'POST' });
    return serveHttpRpc(engine, rootCheck, request, response);
  }
  return reply(response, 404);
}

function pathOf(request) {
  return (request.url ?? '').split('?')[0];
}

function reply(response, status, headers = {}, body) {
  response.writeHead(status, { 'Content-Length': body ? body.length : 0, ...headers });
  response.end(body);
}

async function serveHttpRpc(engine, rootCheck, request, response) {
  const mediaType = (request.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
  if (mediaType !== 'application/cbor') return reply(response, 415);
  const body = await readBody(request);
  if (body === null) return reply(response, 413, { Connection: 'close' });
  const cbor = { 'Content-Type': 'application/cbor' };

  // HTTP has no session: every request proves the root credentials and names its selection.
  const basic = basicCredentials(request.headers.authorization);
  const signedIn = basic !== null && (await rootCheck.accepts(basic));
  if (!signedIn) {
    let id = CBOR_NULL;
    try {
      ({ id } = parseRequest(body));
    } catch (failure) {
      id = failure.id ?? id;
    }
    const answer = errorAnswer(id, ENGINE_ERROR, AUTH_FAILED);
    return reply(response, 401, { ...cbor, 'WWW-Authenticate': 'Basic realm="dbhost"' }, answer);
  }
  const connection = new Connection(engine, {
    signedIn: true,
    namespace: request.headers['surreal-ns'] || null,
    database: request.headers['surreal-db'] || null,
  });
  reply(response, 200, cbor, await connection.answer(body));
}

function readBody(request) {
  return new Promise((resolve) => {
    const chunks = [];
    let length = 0;
    request.on('data', (chunk) => {
      length += chunk.length;
      if (length > MAX_MESSAGE_LENGTH) {
        request.pause();
        resolve(null);
        return;
      }
      chunks.push(chunk);
    });
    request.on('end', () => resolve(Buffer.concat(chunks)));
    request.on('error', () => resolve(null));
  });
}

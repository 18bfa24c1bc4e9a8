// Starting real hosts and talking to them as a client would.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { decode, encode } from '@surrealdb/cbor';
import WebSocket from 'ws';

export const LAUNCHER = path.resolve(import.meta.dirname, '../bin/dbhost');
export const CREDENTIALS = { user: 'velka root', pass: 'p@ss"word`' };
export const ROOT_ENV = { SURREALDB_USERNAME: CREDENTIALS.user, SURREALDB_PASSWORD: CREDENTIALS.pass };

export function hostEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
  return env;
}

// Resolves with the process's exit code, or null if it is still running after `ms`.
export async function exitWithin(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  const timer = new Promise((resolve) => setTimeout(resolve, ms, null));
  const exit = once(child, 'exit').then(([code]) => code);
  return Promise.race([exit, timer]);
}

export function temporaryDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dbhost-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A `dbhost --stdio` child with a client that frames requests and matches answers by id.
export class StdioHost {
  #pending = new Map();
  #nextId = 1;
  #buffer = Buffer.alloc(0);

  constructor(env = ROOT_ENV, { cwd } = {}) {
    this.child = spawn(LAUNCHER, ['--stdio'], { env: hostEnv(env), cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.arrivals = [];
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.child.stdout.on('data', (chunk) => this.#receive(chunk));
  }

  sendRaw(bytes) {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(bytes.length);
    this.child.stdin.write(Buffer.concat([head, bytes]));
  }

  // The whole decoded answer message.
  call(method, params = []) {
    const id = this.#nextId++;
    const answer = new Promise((resolve) => this.#pending.set(id, resolve));
    this.sendRaw(Buffer.from(encode({ id, method, params })));
    return answer;
  }

  async stop() {
    this.child.stdin.end();
    if ((await exitWithin(this.child, 5000)) === null) this.child.kill('SIGKILL');
  }

  #receive(chunk) {
    this.#buffer = Buffer.concat([this.#buffer, chunk]);
    while (this.#buffer.length >= 4) {
      const length = this.#buffer.readUInt32BE(0);
      if (this.#buffer.length < 4 + length) return;
      const message = decode(this.#buffer.subarray(4, 4 + length));
      this.#buffer = this.#buffer.subarray(4 + length);
      this.arrivals.push(message.id);
      this.#pending.get(message.id)?.(message);
      this.#pending.delete(message.id);
    }
  }
}

// A `dbhost serve` child, resolved once it has printed its ready line.
export async function startServe({ dataDir, bind = '127.0.0.1:0', env = ROOT_ENV, args } = {}) {
  const child = spawn(LAUNCHER, args ?? ['serve', '--bind', bind, '--path', dataDir], {
    env: hostEnv(env),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const ready = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const line = /^listening on (.+):(\d+)\n/.exec(stdout);
      if (line) resolve({ host: line[1], port: Number(line[2]), line: line[0] });
    });
    child.once('exit', (code) => reject(new Error(`dbhost serve exited with ${code}: ${stderr}`)));
  });
  return {
    ...ready,
    child,
    stdout: () => stdout,
    stderr: () => stderr,
    url: (route) => `http://127.0.0.1:${ready.port}${route}`,
    async stop() {
      child.kill('SIGTERM');
      if ((await exitWithin(child, 5000)) === null) child.kill('SIGKILL');
    },
  };
}

// A WebSocket RPC client on `/rpc`.
export class SocketClient {
  #pending = new Map();
  #nextId = 1;

  static async open(port) {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/rpc`, 'cbor');
    await once(ws, 'open');
    return new SocketClient(ws);
  }

  constructor(ws) {
    this.ws = ws;
    ws.on('message', (data) => {
      const message = decode(new Uint8Array(data));
      this.#pending.get(message.id)?.(message);
      this.#pending.delete(message.id);
    });
  }

  call(method, params = []) {
    const id = this.#nextId++;
    const answer = new Promise((resolve) => this.#pending.set(id, resolve));
    this.ws.send(encode({ id, method, params }));
    return answer;
  }

  // The result, or a thrown error carrying the answer's error.
  async result(method, params) {
    const answer = await this.call(method, params);
    if (answer.error) throw Object.assign(new Error(answer.error.message), { code: answer.error.code });
    return answer.result;
  }

  close() {
    this.ws.close();
  }
}

export function basicAuth({ user, pass }) {
  return `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}`;
}

// POST /rpc; gives the HTTP status and the decoded answer.
export async function httpRpc(port, message, { credentials = CREDENTIALS, ns, db } = {}) {
  const headers = { 'Content-Type': 'application/cbor', Accept: 'application/cbor' };
  if (credentials) headers.Authorization = basicAuth(credentials);
  if (ns) headers['surreal-ns'] = ns;
  if (db) headers['surreal-db'] = db;
  const response = await fetch(`http://127.0.0.1:${port}/rpc`, { method: 'POST', headers, body: encode(message) });
  const body = new Uint8Array(await response.arrayBuffer());
  return { status: response.status, answer: body.length ? decode(body) : undefined };
}

export function statuses(entries) {
  return entries.map((entry) => entry.status);
}

// Event-stream clients of the load benchmarks (bench/load.sh, bench/chat_answers.sh), against a
// running `main` as a signed-in user. Every figure goes to the results file as "<key> <value>"
// lines; progress and failures go to standard error.
//
//   node bench/tools/streams.mjs hold --base URL --cookie C --results FILE --hold S
//        [--task-ids FILE --tasks N] [--chats N] [--open-marker FILE]
//     Posts N chat questions, then opens the task status streams (the task ids in turn) and the
//     answer streams of those questions all at once, writes "open" to the marker file once every
//     stream has its head, closes the task streams after S seconds and waits for the answers
//     to end ("close_stream"). A stream passes when it answered 200 as an event stream, sent no
//     "error" and stayed open: a task stream until it was closed, an answer for at least 80% of S
//     (the model service is expected to spread its answer over S).
//
//   node bench/tools/streams.mjs answers --base URL --cookie C --results FILE --questions FILE
//     For each question in turn: POST it, open its answer stream, and time from the POST to the
//     first "chat_message" and to "close_stream".
//
//   node bench/tools/streams.mjs pages --base URL --cookie C --results FILE --paths "P1 P2 ..."
//        --requests N --connections K
//     N GETs of the paths in turn over K kept-alive connections; counts answers other than 200
//     and failed requests, and times them.

import fs from "node:fs";
import http from "node:http";

const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });

function parseArgs(argv) {
  const args = { _: [] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith("--")) args[argv[i].slice(2)] = argv[++i];
    else args._.push(argv[i]);
  }
  return args;
}

const now = () => performance.now();

function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
}

// One whole exchange: status and body.
function exchange(base, method, path, { cookie, body, type }) {
  return new Promise((resolve, reject) => {
    const headers = { Cookie: cookie, Origin: base };
    if (body !== undefined) Object.assign(headers, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
    const req = http.request(new URL(path, base), { method, headers, agent }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (piece) => (text += piece));
      res.on("end", () => resolve({ status: res.statusCode, body: text }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Posts a question as a new conversation; resolves to the id of its message.
async function postQuestion(base, cookie, question) {
  const body = new URLSearchParams({ content: question }).toString();
  const answer = await exchange(base, "POST", "/chat", { cookie, body, type: "application/x-www-form-urlencoded" });
  const id = /response-stream\?message_id=([0-9a-fA-F-]{36})/.exec(answer.body);
  if (answer.status !== 200 || !id) throw new Error(`POST /chat answered ${answer.status}`);
  return id[1];
}

// Opens an event stream and records what it sends. `done` settles when the stream ends, fails
// or is closed with close().
function openStream(base, path, cookie, start = now()) {
  const stream = {
    path, start, status: 0, type: "", headAt: NaN, endAt: NaN, events: [], comments: 0,
    maxGapMs: 0, failure: "", closedByUs: false,
  };
  let last = NaN;
  let buffer = "";
  stream.done = new Promise((resolve) => {
    const req = http.request(new URL(path, base), { headers: { Cookie: cookie, Accept: "text/event-stream" }, agent }, (res) => {
      stream.status = res.statusCode;
      stream.type = res.headers["content-type"] || "";
      stream.headAt = last = now();
      stream.onHead?.();
      res.setEncoding("utf8");
      res.on("data", (piece) => {
        const at = now();
        stream.maxGapMs = Math.max(stream.maxGapMs, at - last);
        last = at;
        buffer += piece;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          let name = "message";
          const data = [];
          let comment = true;
          for (const line of block.split("\n")) {
            if (line.startsWith(":")) continue;
            comment = false;
            if (line.startsWith("event: ")) name = line.slice(7);
            else if (line.startsWith("data: ")) data.push(line.slice(6));
          }
          if (comment) stream.comments++;
          else stream.events.push({ name, data: data.join("\n"), at });
        }
      });
      res.on("end", () => { stream.endAt = now(); resolve(stream); });
      res.on("error", () => { stream.endAt = now(); resolve(stream); });
    });
    req.on("error", (error) => {
      if (!stream.closedByUs) stream.failure ||= error.code || error.message;
      stream.endAt = now();
      resolve(stream);
    });
    req.end();
    stream.close = () => { stream.closedByUs = true; req.destroy(); };
  });
  stream.head = new Promise((resolve) => {
    stream.onHead = resolve;
    stream.done.then(resolve);
  });
  return stream;
}

const named = (stream, name) => stream.events.filter((e) => e.name === name);

// Runs the tasks with at most `limit` at once.
async function pooled(items, limit, task) {
  const results = new Array(items.length);
  let next = 0;
  const workers = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await task(items[i], i);
    }
  });
  await Promise.all(workers);
  return results;
}

function writeResults(file, results) {
  fs.writeFileSync(file, Object.entries(results).map(([k, v]) => `${k} ${v}`).join("\n") + "\n");
}

function headFailure(stream) {
  if (stream.failure) return stream.failure;
  if (stream.status !== 200) return `status ${stream.status}`;
  if (!stream.type.startsWith("text/event-stream")) return `type ${stream.type}`;
  const error = named(stream, "error")[0];
  if (error) return `error event: ${error.data}`;
  return "";
}

function taskFailure(stream) {
  const head = headFailure(stream);
  if (head) return head;
  if (!stream.closedByUs) return "ended before it was closed";
  if (named(stream, "status").length === 0) return "no status event";
  return "";
}

function answerFailure(stream, holdMs) {
  const head = headFailure(stream);
  if (head) return head;
  if (stream.closedByUs) return "did not end";
  if (named(stream, "chat_message").length === 0) return "no chat_message";
  const names = stream.events.map((e) => e.name);
  if (names.at(-1) !== "close_stream") return `ended without close_stream (last: ${names.at(-1)})`;
  if (!["references", "empty"].includes(names.at(-2))) return `no references before close_stream (${names.at(-2)})`;
  if (stream.endAt - stream.headAt < 0.8 * holdMs) return `held only ${Math.round(stream.endAt - stream.headAt)} ms`;
  return "";
}

function summarize(kind, streams, failureOf, results) {
  const failures = streams.map(failureOf).filter(Boolean);
  const counts = {};
  for (const f of failures) counts[f] = (counts[f] || 0) + 1;
  for (const [f, n] of Object.entries(counts).slice(0, 5)) console.error(`  ${kind}: ${n} x ${f}`);
  const opened = streams.filter((s) => !Number.isNaN(s.headAt));
  results[`${kind}.streams`] = streams.length;
  results[`${kind}.failed`] = failures.length;
  results[`${kind}.open_p50_ms`] = percentile(opened.map((s) => s.headAt - s.start), 0.5).toFixed(1);
  results[`${kind}.open_p99_ms`] = percentile(opened.map((s) => s.headAt - s.start), 0.99).toFixed(1);
  results[`${kind}.max_gap_ms`] = Math.round(Math.max(0, ...streams.map((s) => s.maxGapMs)));
  results[`${kind}.keep_alives`] = streams.reduce((n, s) => n + s.comments, 0);
  results[`${kind}.events`] = streams.reduce((n, s) => n + s.events.length, 0);
  results[`${kind}.most_open`] = mostOpen(opened);
}

// The most streams that were open at the same moment.
function mostOpen(streams) {
  const changes = streams.flatMap((s) => [[s.headAt, 1], [s.endAt, -1]]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let open = 0;
  let most = 0;
  for (const [, change] of changes) most = Math.max(most, (open += change));
  return most;
}

async function hold(args) {
  const { base, cookie } = args;
  const holdMs = Number(args.hold) * 1000;
  const taskIds = args["task-ids"] ? fs.readFileSync(args["task-ids"], "utf8").split("\n").filter(Boolean) : [];
  const tasks = Number(args.tasks || 0);
  const chats = Number(args.chats || 0);
  if (tasks > 0 && taskIds.length === 0) throw new Error("no task ids");

  let started = now();
  const messageIds = await pooled(Array.from({ length: chats }, (_, i) => i), 32,
    (i) => postQuestion(base, cookie, `What do I know about the garden and the river? (${i})`));
  console.error(`  ${chats} questions posted in ${((now() - started) / 1000).toFixed(1)} s`);

  started = now();
  const paths = [];
  for (let i = 0; i < Math.max(tasks, chats); i++) {
    if (i < tasks) paths.push(["task", `/task/status-stream?task_id=${taskIds[i % taskIds.length]}`]);
    if (i < chats) paths.push(["answer", `/chat/response-stream?message_id=${messageIds[i]}`]);
  }
  const all = paths.map(([, path]) => openStream(base, path, cookie));
  await Promise.all(all.map((s) => s.head));
  const taskStreams = all.filter((_, i) => paths[i][0] === "task");
  const answerStreams = all.filter((_, i) => paths[i][0] === "answer");
  const openMs = now() - started;
  console.error(`  ${all.length} streams have their heads after ${(openMs / 1000).toFixed(1)} s`);
  if (args["open-marker"]) fs.writeFileSync(args["open-marker"], "open\n");

  await new Promise((resolve) => setTimeout(resolve, holdMs));
  for (const s of taskStreams) s.close();
  // The answers end on their own; one that has not a minute after the hold is closed as failed.
  const late = setTimeout(() => answerStreams.forEach((s) => s.close()), 60_000);
  await Promise.all(all.map((s) => s.done));
  clearTimeout(late);

  const results = { "open_all_ms": openMs.toFixed(0), "hold_ms": holdMs };
  summarize("task", taskStreams, taskFailure, results);
  summarize("answer", answerStreams, (s) => answerFailure(s, holdMs), results);
  writeResults(args.results, results);
}

async function answers(args) {
  const { base, cookie } = args;
  const questions = fs.readFileSync(args.questions, "utf8").split("\n").filter(Boolean);
  const first = [];
  const close = [];
  for (const question of questions) {
    const start = now();
    const id = await postQuestion(base, cookie, question);
    const stream = openStream(base, `/chat/response-stream?message_id=${id}`, cookie, start);
    await stream.done;
    const failure = answerFailure(stream, 0);
    if (failure) throw new Error(`the answer to "${question}" failed: ${failure}`);
    first.push(named(stream, "chat_message")[0].at - start);
    close.push(named(stream, "close_stream")[0].at - start);
  }
  writeResults(args.results, {
    questions: questions.length,
    first_p50_ms: percentile(first, 0.5).toFixed(1),
    first_p99_ms: percentile(first, 0.99).toFixed(1),
    close_p50_ms: percentile(close, 0.5).toFixed(1),
    close_p99_ms: percentile(close, 0.99).toFixed(1),
  });
}

async function pages(args) {
  const { base, cookie } = args;
  const paths = args.paths.split(" ").filter(Boolean);
  const total = Number(args.requests);
  const connections = Number(args.connections);
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: connections });
  const latencies = [];
  let notOk = 0;
  let failed = 0;
  let next = 0;
  const one = (path) => new Promise((resolve) => {
    const start = now();
    const req = http.request(new URL(path, base), { headers: { Cookie: cookie }, agent: keepAlive }, (res) => {
      res.resume();
      res.on("end", () => { latencies.push(now() - start); resolve(res.statusCode); });
      res.on("error", () => resolve(0));
    });
    req.setTimeout(60_000, () => req.destroy(new Error("timed out")));
    req.on("error", () => resolve(0));
    req.end();
  });
  const started = now();
  await Promise.all(Array.from({ length: connections }, async () => {
    while (next < total) {
      const status = await one(paths[next++ % paths.length]);
      if (status === 0) failed++;
      else if (status !== 200) notOk++;
    }
  }));
  const seconds = (now() - started) / 1000;
  keepAlive.destroy();
  writeResults(args.results, {
    requests: total,
    not_ok: notOk,
    failed,
    per_second: (total / seconds).toFixed(1),
    p50_ms: percentile(latencies, 0.5).toFixed(1),
    p99_ms: percentile(latencies, 0.99).toFixed(1),
    seconds: seconds.toFixed(1),
  });
}

const args = parseArgs(process.argv.slice(2));
const modes = { hold, answers, pages };
const mode = modes[args._[0]];
if (!mode || !args.base || !args.cookie || !args.results) {
  console.error("usage: streams.mjs hold|answers|pages --base URL --cookie C --results FILE ...");
  process.exit(2);
}
mode(args).catch((error) => {
  console.error(`streams.mjs: ${error.message}`);
  process.exit(1);
});

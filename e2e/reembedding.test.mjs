// Changing the embedding model on real programs (one `dbhost serve`, the fake model service at a
// real model's speed): the site works on with the model in force while the run lasts and the new
// size takes over at its end; a run killed midway is finished by the next start; two programs
// started on a database with a waiting change run it once.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { startApp } from "./support.mjs";

let app;
let admin;
before(async () => {
  app = await startApp({ database: "serve", modelArgs: ["--slow", "/embeddings=120"], browser: false });
  admin = await signUp(app.base, "admin@example.com");
});
after(async () => {
  await app?.stop();
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, check, ms = 90_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// The session cookie of a new account (the first becomes administrator).
async function signUp(base, email) {
  const reply = await fetch(`${base}/signup`, {
    method: "POST", redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ email, password: "Secret123", timezone: "UTC" }),
  });
  assert.equal(reply.status, 303, await reply.text());
  return reply.headers.get("set-cookie").split(";")[0];
}

async function send(base, method, path, fields, headers = {}) {
  const reply = await fetch(`${base}${path}`, {
    method, redirect: "manual",
    headers: { Cookie: admin, "HX-Request": "true", "Content-Type": "application/x-www-form-urlencoded", ...headers },
    body: fields ? new URLSearchParams(fields) : undefined,
  });
  return { status: reply.status, headers: reply.headers, body: await reply.text() };
}

const models = (dimensions, query = "gpt-4o") => ({
  query_model: query, processing_model: "gpt-4o-mini", image_processing_model: "gpt-4o",
  voice_processing_model: "whisper-1", embedding_model: "text-embedding-3-small",
  embedding_dimensions: String(dimensions),
});

async function one(text, vars = {}) {
  return (await app.db.query(text, vars))[0];
}
const settings = () => one("SELECT VALUE embedding_dimensions FROM ONLY system_settings:current");
const pending = async () => (await one("SELECT VALUE id FROM reembedding")).length > 0;
const lengths = async () => [...await one("SELECT VALUE array::len(embedding) FROM text_chunk"),
                             ...await one("SELECT VALUE array::len(embedding) FROM knowledge_entity")];
const staged = () => one("RETURN count((SELECT VALUE id FROM embedding_stage))");

// Rows enough for a run of several seconds at the service's speed, beside what ingestion made.
async function fillerRows(table, count, dimensions) {
  const texts = Array.from({ length: count }, (_, i) => `filler ${table} ${dimensions} ${i}`);
  const vector = Array.from({ length: dimensions }, (_, i) => (i % 5) / 5 + 0.01);
  const row = table === "text_chunk" ? "chunk = $text" : "name = $text, description = 'filler', entity_type = 'Idea'";
  await app.db.query(
    `FOR $text IN $texts { CREATE ${table} SET created_at = time::now(), updated_at = time::now(), ` +
      `source_id = 'filler', ${row}, embedding = $vector, user_id = 'filler'; };`,
    { texts, vector });
}

// Every row at the size, and found through the vector index by its own vector.
async function switchedTo(dimensions) {
  await until(`the switch to ${dimensions}`, async () => !(await pending()) && (await settings()) === dimensions);
  const all = await lengths();
  assert.ok(all.length > 0);
  assert.deepEqual(all.filter((length) => length !== dimensions), []);
}

async function nearestEntity(vector) {
  return one("SELECT VALUE meta::id(id) FROM knowledge_entity WHERE embedding <|1,40|> $vector", { vector });
}

async function ask(question) {
  const posted = await send(app.base, "POST", "/chat", { content: question });
  assert.equal(posted.status, 200, posted.body);
  const messageId = posted.body.match(/message_id=([0-9a-f-]{36})/)?.[1];
  assert.ok(messageId, posted.body);
  // The events up to "close_stream"; the page closes the stream there.
  const stream = await fetch(`${app.base}/chat/response-stream?message_id=${messageId}`,
                             { headers: { Cookie: admin }, signal: AbortSignal.timeout(60_000) });
  const reader = stream.body.getReader();
  const decoder = new TextDecoder();
  let events = "";
  while (!events.includes("event: close_stream")) {
    const { done, value } = await reader.read();
    if (done) break;
    events += decoder.decode(value, { stream: true });
  }
  await reader.cancel();
  return events;
}

async function apiKey() {
  const issued = await send(app.base, "POST", "/set-api-key");
  const key = issued.body.match(/value="([a-z]{2}_[0-9a-f]{32})"/)?.[1];
  assert.ok(key, issued.body);
  return key;
}

async function submit(key, content) {
  const form = new FormData();
  form.append("content", content);
  form.append("context", "c");
  form.append("category", "Notes");
  const reply = await fetch(`${app.base}/api/v1/ingress`, { method: "POST", headers: { "X-API-Key": key }, body: form });
  assert.equal(reply.status, 200, await reply.text());
}

const taskStates = () => one("SELECT VALUE state FROM ingestion_task");

test("during a run chat, ingestion, entity editing and model settings work; the switch comes at the end", async () => {
  const key = await apiKey();
  await submit(key, "Composting keeps the vegetable garden fed through winter.");
  const allSucceeded = async (count) => {
    const states = await taskStates();
    return states.length === count && states.every((state) => state === "Succeeded");
  };
  await until("the first submission", () => allSucceeded(1));
  await fillerRows("text_chunk", 120, 1536);

  const changed = await send(app.base, "PATCH", "/update-model-settings", models(8));
  assert.equal(changed.status, 200, changed.body);
  assert.equal(await settings(), 1536, "the change waits for its vectors");

  const answer = await ask("What do I know about composting?");
  assert.doesNotMatch(answer, /event: error/);
  assert.match(answer, /event: references/);

  await submit(key, "Rainwater barrels water the orchard during dry summers.");
  const created = await send(app.base, "POST", "/knowledge-entity",
                             { name: "Seed library", entity_type: "Project", description: "Swapping seeds" });
  assert.ok(created.status < 400, created.body);
  const [entityId] = await one("SELECT VALUE meta::id(id) FROM knowledge_entity WHERE name = 'Seed library'");
  assert.ok(entityId);
  const edited = await send(app.base, "PATCH", `/knowledge-entity/${entityId}`,
                            { id: entityId, name: "Seed library", entity_type: "Project", description: "Swapping heirloom seeds" });
  assert.ok(edited.status < 400, edited.body);
  const saved = await send(app.base, "PATCH", "/update-model-settings", models(8, "gpt-4o-mini"));
  assert.equal(saved.status, 200, saved.headers.get("hx-trigger"));
  assert.equal(await one("SELECT VALUE query_model FROM ONLY system_settings:current"), "gpt-4o-mini");
  const refused = await send(app.base, "PATCH", "/update-model-settings", models(16));
  assert.match(refused.headers.get("hx-trigger") ?? "", /A re-embedding is already running/);
  await until("the second submission", () => allSucceeded(2), 120_000);
  assert.ok(await pending(), "the run ended before the checks; it must outlast them");
  assert.equal(await settings(), 1536);

  await switchedTo(8);
  const [vector] = await one("SELECT VALUE embedding FROM knowledge_entity WHERE name = 'Seed library'");
  assert.deepEqual(await nearestEntity(vector), [entityId]);
  const [orchard] = await one("SELECT VALUE meta::id(id) FROM text_content WHERE text CONTAINS 'orchard'");
  assert.ok(orchard, "the submission made during the run is stored");
  const after = await ask("What waters the orchard?");
  assert.doesNotMatch(after, /event: error/);
  assert.match(after, /event: references/);
});

test("a run killed midway is finished after the next start", async () => {
  // The chunks are staged in one batch, then the entities take seconds: the kill comes then.
  await app.db.query("DELETE text_chunk WHERE source_id = 'filler'");
  await fillerRows("knowledge_entity", 40, 8);
  const doomed = await app.startMain();
  const changed = await send(doomed.base, "PATCH", "/update-model-settings", models(12));
  assert.equal(changed.status, 200, changed.body);
  await until("the staged chunks", async () => (await staged()) >= 1);
  doomed.stop();
  assert.equal(await settings(), 8);
  assert.ok(await pending());

  await app.startMain();
  await switchedTo(12);
});

test("two programs started on one database with a waiting change run it once", async () => {
  await app.db.query("CREATE reembedding:current CONTENT { embedding_model: 'text-embedding-3-small', " +
                     "embedding_dimensions: 6, requested_at: time::now() }");
  const logged = { VELKA_LOG: "info" };
  const programs = await Promise.all([app.startMain(undefined, logged), app.startMain(undefined, logged)]);
  await switchedTo(6);
  const runs = programs.map((program) => program.output().split("Starting re-embedding process for all text chunks").length - 1);
  assert.deepEqual(runs.sort(), [0, 1]);
});

// A database restart under the running programs: `main` and `server` on one `dbhost serve` that is
// stopped and started again on the same port and folder, with embeddings at a model's pace so
// that the stop falls inside a chat answer and inside a task's attempt. Neither program is
// restarted: what broke fails, and once the database is back their pages, API and worker work.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { curlIn, form, keyed } from "./curl.mjs";
import { askInChat, signUp, startApp, storeEntity } from "./support.mjs";

// The lease of every claim of `main`'s worker, which a broken attempt keeps until it lapses.
const kLeaseMs = 300_000;

const scratch = mkdtempSync(join(tmpdir(), "velka-restart-"));
const { curl, accountWithKey } = curlIn(scratch);
let app;
let server;
const accounts = {};

before(async () => {
  app = await startApp({ database: "serve", modelArgs: ["--slow", "/embeddings=4000"] });
  server = await app.startMain(process.env.VELKA_SERVER);
  accounts.main = await accountWithKey(app.base, "restart-main@example.com");
  accounts.server = await accountWithKey(server.base, "restart-server@example.com");
});
after(async () => {
  await app?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

async function until(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

async function taskStates(email) {
  const [rows] = await app.db.query(
    "SELECT id, state, created_at FROM ingestion_task WHERE user_id = (SELECT VALUE record::id(id) FROM ONLY user " +
      "WHERE email = $email LIMIT 1) ORDER BY created_at",
    { email });
  return rows.map((row) => row.state);
}

// Starts the database again and waits until both programs find it: the client connects again
// after a pause of up to 2 s, and until then requests fail.
async function restartDatabase() {
  await app.startDatabase();
  for (const base of [app.base, server.base])
    await until(async () => (await curl(`${base}/api/v1/ready`)).status === 200, 30_000, `${base} to be ready`);
}

const failedTasks = () => app.first.output().split("ingestion task failed").length - 1;

test("chat: the database stopping under a question ends the answer stream with its error; main carries on", async () => {
  const page = await app.browser.newPage();
  const events = [];
  await signUp(page, app.base, { email: "restart-chat@example.com" });
  await storeEntity(app.db, "restart-chat@example.com", "Compost");
  await page.goto(`${app.base}/chat`, { waitUntil: "load" });
  await page.exposeFunction("recordEvent", (type) => events.push(type));
  await page.evaluate(() => {
    document.body.addEventListener("htmx:sseOpen", (event) => {
      window.recordEvent("open");
      for (const name of ["chat_message", "error", "references", "empty", "close_stream"])
        event.detail.source.addEventListener(name, () => window.recordEvent(name));
    });
  });
  const streamAsked = page.waitForRequest((request) => request.url().includes("/chat/response-stream"));
  await askInChat(page, "How is the compost?");
  await streamAsked;
  // The question's embedding takes the model 4 s; the database goes while it is being made.
  await new Promise((resolve) => setTimeout(resolve, 1000));
  await app.stopDatabase();
  await until(() => events.includes("close_stream"), 30_000, "the answer stream to end");
  assert.deepEqual(events.filter((type) => type !== "open"), ["error", "close_stream"]);
  assert.match(app.first.output(), /Retrieval failed for message/);
  assert.ok(app.first.running(), "main is still running");

  await page.waitForURL(/\/chat\/[0-9a-f-]{36}$/);
  await restartDatabase();
  const conversation = page.url();
  await page.goto(conversation, { waitUntil: "load" });
  assert.equal(page.url(), conversation, "still signed in after the restart");
  assert.equal(await page.title(), "Velka - Chat");
  await page.close();
});

test("a task's attempt broken by the stop fails; main and server carry on and work once the database is back", async () => {
  const before = failedTasks();
  const sent = await curl(`${app.base}/api/v1/ingress`,
                          [...keyed(accounts.main.key), ...form(["content=Notes on the worm farm in the cellar.",
                                                                 "context=c", "category=Broken"])]);
  assert.equal(sent.status, 200, sent.body);
  await until(async () => (await taskStates("restart-main@example.com"))[0] === "Processing", 30_000,
              "the worker to start the task");
  await app.stopDatabase();
  await until(() => failedTasks() > before, 30_000, "the attempt to fail");
  for (const program of [app.first, server]) assert.ok(program.running(), "the programs are still running");
  const ready = await curl(`${app.base}/api/v1/ready`);
  assert.equal(ready.status, 503, ready.body);

  await restartDatabase();
  for (const [name, base] of [["main", app.base], ["server", server.base]]) {
    const { jar, key } = accounts[name];
    const email = `restart-${name}@example.com`;
    assert.equal((await curl(`${base}/api/v1/ready`)).body, '{"status":"ok","checks":{"db":"ok"}}', name);
    const account = await curl(`${base}/account`, ["-b", jar]);
    assert.equal(account.status, 200, `${name}: ${account.body}`);
    assert.match(account.body, /Velka - Account/, name);
    assert.ok(account.body.includes(email), `${name}: the signed-in user's page`);
    const ingested = await curl(`${base}/api/v1/ingress`,
                                [...keyed(key), ...form([`content=Written to ${name} after the restart.`, "context=c",
                                                         "category=After"])]);
    assert.equal(ingested.status, 200, `${name}: ${ingested.body}`);
  }
  // The worker goes on with new work while the broken attempt's lease runs.
  await until(async () => (await taskStates("restart-server@example.com"))[0] === "Succeeded", 120_000,
              "the task queued through server to succeed");
  const [after] = await app.db.query("SELECT VALUE text FROM text_content WHERE category = 'After' ORDER BY text");
  assert.ok(after.includes("Written to server after the restart."), JSON.stringify(after));
});

test("the task whose failure could not be stored is taken again once its lease lapses and succeeds", async () => {
  await until(async () => {
    const states = await taskStates("restart-main@example.com");
    return states.length === 2 && states.every((state) => state === "Succeeded");
  }, kLeaseMs + 120_000, "both tasks of main's user to succeed");
  const [texts] = await app.db.query("SELECT VALUE text FROM text_content WHERE category = 'Broken'");
  assert.deepEqual(texts, ["Notes on the worm farm in the cellar."]);
});

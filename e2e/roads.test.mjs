// The whole roads through the system in a real browser, against `main` with its worker,
// `dbhost serve` and the fake model service: a page request, a file sent to the JSON API with a
// key made on the account page, a text sent through the dashboard's form (each followed until the
// worker has stored it and the pages show it), and a chat question answered from what was stored.
// The tests run in order and share one signed-in page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { submitIngressForm } from "./ingestion_form.mjs";
import { signUp, startApp, withScreenshotOnFailure } from "./support.mjs";

const WAIT = 10_000;  // any one step in the browser
const INGESTED = 20_000;  // a submission, until the worker has stored it

let app;
let page;
const failures = [];
before(async () => {
  app = await startApp({ database: "serve" });
  page = await app.browser.newPage();
  page.setDefaultTimeout(WAIT);
  page.setDefaultNavigationTimeout(WAIT);
  page.on("pageerror", (error) => failures.push(error.message));
});
after(async () => {
  await app?.stop();
});

const EMAIL = "road@example.com";

function road(name, timeout, body) {
  test(name, { timeout }, () => withScreenshotOnFailure(page, `roads-${name}`, body));
}

async function rows(text, vars) {
  const [rows] = await app.db.query(text, vars);
  return rows;
}

async function userId() {
  return (await rows("SELECT VALUE record::id(id) FROM user WHERE email = $email", { email: EMAIL }))[0];
}

async function pageLoads() {
  return (await rows("SELECT VALUE page_loads FROM analytics:current"))[0];
}

// Polls the database until a task of the user that the predicate picks is done, or has failed: a
// retry would come too late for the test.
async function finishedTask(predicate) {
  const deadline = Date.now() + INGESTED;
  for (;;) {
    const tasks = await rows(
      "SELECT record::id(id) AS id, state, error_message, content FROM ingestion_task WHERE user_id = $user_id",
      { user_id: await userId() });
    const task = tasks.find(predicate);
    if (task && ["Succeeded", "Failed", "Cancelled", "DeadLetter"].includes(task.state)) return task;
    if (Date.now() > deadline) throw new Error(`no final task state in time: ${JSON.stringify(tasks)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

// What the worker stored for one text content: its entities, chunks and relationships.
async function storedFor(contentId) {
  const entities = await rows("SELECT VALUE name FROM knowledge_entity WHERE source_id = $id ORDER BY name", { id: contentId });
  const chunks = await rows("SELECT VALUE chunk FROM text_chunk WHERE source_id = $id", { id: contentId });
  const links = await rows("SELECT VALUE metadata.relationship_type FROM relates_to WHERE metadata.source_id = $id",
                          { id: contentId });
  return { entities, chunks, links };
}

road("a page request: signed out it leads to /signin, signed in it renders the user's page", 20_000, async () => {
  const answer = await fetch(`${app.base}/account`, { redirect: "manual" });
  assert.equal(answer.status, 303);
  assert.equal(answer.headers.get("location"), "/signin");
  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  assert.equal(new URL(page.url()).pathname, "/signin");
  assert.equal(await page.locator('input[name="email"]').count(), 1);

  await signUp(page, app.base, { email: EMAIL });
  const before = await pageLoads();
  const shown = await page.goto(`${app.base}/account`, { waitUntil: "load" });
  assert.equal(shown.status(), 200);
  assert.equal(new URL(page.url()).pathname, "/account");
  assert.equal(await page.inputValue('input[name="email"]'), EMAIL);
  assert.ok((await pageLoads()) > before, "the visit was counted");

  // The user comes from the session cookie alone; a cookie the server never issued is nobody.
  const { value } = (await page.context().cookies()).find((c) => c.name === "session");
  const withCookie = await fetch(`${app.base}/account`, { redirect: "manual", headers: { Cookie: `session=${value}` } });
  assert.equal(withCookie.status, 200);
  assert.match(await withCookie.text(), new RegExp(`value="${EMAIL}"`));
  const forged = await fetch(`${app.base}/account`, { redirect: "manual", headers: { Cookie: `session=${value}x` } });
  assert.equal(forged.status, 303);
  assert.equal(forged.headers.get("location"), "/signin");

  // An htmx request gets one block of a template, and its errors as a toast, not an error page.
  const block = await page.request.get(`${app.base}/content/recent`, { headers: { "HX-Request": "true" } });
  assert.equal(block.status(), 200);
  const html = await block.text();
  assert.match(html, /id="latest_content_section"/);
  assert.doesNotMatch(html, /<html/i);
  const missing = await page.request.get(`${app.base}/content/00000000-0000-4000-8000-000000000000`,
                                         { headers: { "HX-Request": "true" } });
  assert.match(missing.headers()["hx-trigger"] ?? "", /toast/);
  assert.doesNotMatch(await missing.text(), /<html/i);
  const full = await page.request.get(`${app.base}/content/00000000-0000-4000-8000-000000000000`);
  assert.equal(full.status(), 404);
  assert.match(await full.text(), /Page Not Found/);
});

const NOTES = "Beekeeping needs patience, smoke and calm hands.\nThe hive wakes in April.\n";

road("a file sent to the JSON API with the account's key is stored by the worker and shown", 40_000, async () => {
  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  await page.click("text=Create API-Key");
  const key = await page.locator("#api_key_input").inputValue();
  assert.match(key, /^vk_/);

  const form = ({ name = "hive-notes.md", category = "Bees" } = {}) => {
    const body = new FormData();
    body.append("content", "");
    body.append("context", "Field notes");
    if (category) body.append("category", category);
    body.append("files", new Blob([NOTES], { type: "text/markdown" }), name);
    return body;
  };
  const ingress = (headers, body) => fetch(`${app.base}/api/v1/ingress`, { method: "POST", headers, body });
  assert.equal((await ingress({ "X-API-Key": "vk_wrong" }, form())).status, 401);
  assert.equal((await ingress({}, form())).status, 401);
  // A bearer token is the other way to give the key: it gets past the key check to the form's.
  const unfinished = await ingress({ Authorization: `Bearer ${key}` }, form({ category: null }));
  assert.equal(unfinished.status, 400);
  assert.match(await unfinished.text(), /category/);
  assert.deepEqual(await rows("SELECT VALUE id FROM ingestion_task"), [], "refused submissions queue nothing");

  const sent = await ingress({ "X-API-Key": key }, form());
  assert.equal(sent.status, 200);
  assert.deepEqual(await sent.json(), { status: "success" });
  const task = await finishedTask(() => true);
  assert.equal(task.state, "Succeeded", task.error_message);
  const [content] = await rows(
    "SELECT record::id(id) AS id, text, category, context, file_info FROM text_content WHERE user_id = $user_id " +
      "AND file_info.file_name = 'hive-notes.md'", { user_id: await userId() });
  assert.equal(content.text.trim(), NOTES.trim());
  assert.equal(content.category, "Bees");
  assert.equal(content.context, "Field notes");
  const stored = await storedFor(content.id);
  assert.deepEqual(stored.entities, ["Beekeeping", "needs", "patience"]);
  assert.ok(stored.chunks.join(" ").includes("Beekeeping needs patience"), "the text was chunked");
  assert.deepEqual(stored.links, ["RelatedTo"]);

  // The pages show it: the dashboard's recent content, its reader, the file download, the graph.
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  const card = page.locator(`#content-card-${content.id}`);
  assert.match(await card.innerText(), /hive-notes\.md[\s\S]*Bees/);
  await card.locator("[aria-label='Read content']").click();
  await page.waitForSelector("#body_modal[open] .markdown-content");
  assert.match(await page.locator("#body_modal .markdown-content").innerText(), /The hive wakes in April\./);
  const download = await page.request.get(`${app.base}/file/${content.file_info.id}`);
  assert.equal(download.status(), 200);
  assert.equal(await download.text(), NOTES);
  assert.match(download.headers()["content-disposition"], /hive-notes\.md/);
  await page.goto(`${app.base}/knowledge`, { waitUntil: "load" });
  const listed = await page.locator("#entity-list").innerText();
  for (const name of stored.entities) assert.match(listed, new RegExp(`\\b${name}\\b`));

  // The same bytes again, by bearer token: the stored file is reused, not written twice.
  const again = await ingress({ Authorization: `Bearer ${key}` }, form({ name: "copy.md" }));
  assert.deepEqual(await again.json(), { status: "success" });
  const second = await finishedTask((t) => t.id !== task.id);
  assert.equal(second.state, "Succeeded", second.error_message);
  const files = await rows("SELECT VALUE record::id(id) FROM file WHERE user_id = $user_id", { user_id: await userId() });
  assert.deepEqual(files, [content.file_info.id]);
});

const TEXT = "Sourdough starters ferment flour slowly overnight.";

road("a text sent through the dashboard's form is followed live until its content shows", 30_000, async () => {
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  assert.equal(await submitIngressForm(page, { content: TEXT, category: "Baking" }), 200);

  // The new task item follows its task over the status stream until it is done.
  const item = page.locator("#active_jobs_section .task-item[sse-connect]", { hasText: "Sourdough" });
  await item.waitFor();
  await page.waitForFunction((status) => status.textContent === "Completed",
                             await item.locator(".task-status").elementHandle(), { timeout: INGESTED });
  const task = await finishedTask((t) => JSON.stringify(t.content).includes("Sourdough"));
  assert.equal(task.state, "Succeeded", task.error_message);

  const [content] = await rows("SELECT record::id(id) AS id, text FROM text_content WHERE user_id = $user_id AND category = 'Baking'",
                              { user_id: await userId() });
  assert.equal(content.text, TEXT);
  assert.deepEqual((await storedFor(content.id)).entities, ["Sourdough", "ferment", "starters"]);
  // The recent content reloads by itself once the task is done.
  await page.waitForSelector(`#latest_content_section #content-card-${content.id}`, { timeout: WAIT });
  await page.goto(`${app.base}/content`, { waitUntil: "load" });
  assert.match(await page.locator(`#content-card-${content.id}`).innerText(), /Sourdough starters[\s\S]*Baking/);
});

road("a chat question streams an answer citing a stored entity, and a reload shows it stored", 20_000, async () => {
  const entityIds = await rows("SELECT VALUE record::id(id) FROM knowledge_entity WHERE user_id = $user_id",
                              { user_id: await userId() });
  assert.ok(entityIds.length >= 6);
  await page.goto(`${app.base}/chat`, { waitUntil: "load" });
  await page.evaluate(() => {
    window.__events = [];
    document.body.addEventListener("htmx:sseOpen", (event) => {
      for (const name of ["chat_message", "references", "empty", "close_stream"])
        event.detail.source.addEventListener(name, () => window.__events.push(name));
    });
  });
  await page.fill("#chat-input", "What does beekeeping need?");
  await page.press("#chat-input", "Enter");
  await page.waitForURL(/\/chat\/[0-9a-f-]{36}$/);
  const badge = page.locator(".reference-badge-container[data-reference]");
  await badge.first().waitFor({ state: "attached" });
  await page.waitForFunction(() => window.__events.includes("close_stream"));
  const events = await page.evaluate(() => window.__events);
  const pieces = events.filter((e) => e === "chat_message").length;
  assert.ok(pieces > 1, "the answer arrived in several pieces");
  assert.deepEqual(events.slice(pieces), ["references", "close_stream"]);
  assert.ok(events.slice(0, pieces).every((e) => e === "chat_message"));
  const answer = "Here is what your knowledge base holds on this.";
  assert.equal((await page.locator("[id^=ai-message-content-]").innerText()).trim(), answer);
  const cited = await badge.first().getAttribute("data-reference");
  assert.ok(entityIds.includes(cited), "the reference is one of the user's stored entities");

  // A spawned task stores the answer with its references; a reload shows it without asking again.
  const conversationId = new URL(page.url()).pathname.split("/").pop();
  let stored = [];
  for (const deadline = Date.now() + WAIT; Date.now() < deadline && stored.length < 2; await page.waitForTimeout(100))
    stored = await rows("SELECT role, content, references, created_at FROM message WHERE conversation_id = $id ORDER BY created_at",
                       { id: conversationId });
  assert.deepEqual(stored.map((m) => [m.role, m.content]), [["User", "What does beekeeping need?"], ["AI", answer]]);
  assert.deepEqual(stored[1].references, [cited]);
  const streams = [];
  page.on("request", (request) => request.url().includes("/chat/response-stream") && streams.push(request.url()));
  await page.reload({ waitUntil: "load" });
  const bubbles = await page.locator("#chat_container .markdown-content").allInnerTexts();
  assert.deepEqual(bubbles.map((t) => t.trim()), ["What does beekeeping need?", answer]);
  assert.equal(await page.locator(`.reference-badge-container[data-reference="${cited}"]`).count(), 1);
  assert.deepEqual(streams, [], "a reload answers nothing again");
  assert.deepEqual(failures, []);
});

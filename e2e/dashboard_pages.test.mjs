// The dashboard and scratchpad pages in a real browser, against `main`, `dbhost serve` and the
// fake model service: text, a PDF and an image submitted through the ingestion form, each task
// followed live over its status stream to its end while the recent content fills; a download
// with its name; a job deleted; a scratchpad auto-saved, renamed, archived, restored and
// ingested; another user's ids refused on every route of these pages. The tests run in order.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { solidPng, textPdf } from "./fixture_files.mjs";
import { submitIngressForm } from "./ingestion_form.mjs";
import { openPage, signUp, startApp, withScreenshotOnFailure } from "./support.mjs";

const OWNER = "dana@example.com";
const PDF = { name: "field notes – été.pdf", mimeType: "application/pdf", buffer: textPdf(["Velka keeps field notes."]) };
const PNG = { name: "pixel.png", mimeType: "image/png", buffer: solidPng(4, 3, [200, 40, 40]) };

let app;
let page;
let failures;
before(async () => {
  // A slow model keeps every task unfinished for a while, so the streams show it moving and a
  // queued task can be deleted before the single worker reaches it.
  app = await startApp({ database: "serve", modelArgs: ["--slow", "/chat/completions=1500"] });
  ({ page, failures } = await openPage(app, 20_000));
  await signUp(page, app.base, { email: OWNER });
});
after(async () => {
  await app?.stop();
});

const step = (name, body) => test(name, { timeout: 60_000 }, () => withScreenshotOnFailure(page, name, body));

async function rows(query, vars = {}) {
  const [result] = await app.db.query(query, vars);
  return result;
}

async function ownerId() {
  return (await rows("SELECT VALUE record::id(id) FROM user WHERE email = $email", { email: OWNER }))[0];
}

// The stored task, file, content and scratchpad with these ids, each as a list of its one record.
function records(ids) {
  return app.db.query(
    "SELECT * OMIT embedding FROM type::thing('ingestion_task', $task);" +
      "SELECT * FROM type::thing('file', $file);" +
      "SELECT * OMIT embedding FROM type::thing('text_content', $content);" +
      "SELECT * FROM type::thing('scratchpad', $pad);",
    ids);
}

// Records every status stream event of the task items: per item (by what it shows as submitted),
// the labels in order, and whether its stream was closed by "close_stream".
async function watchStreams() {
  await page.evaluate(() => {
    window.__labels = {};
    window.__closed = {};
    const key = (element) => element.closest(".task-item")?.querySelector(".truncate.text-sm")?.textContent.trim();
    document.body.addEventListener("htmx:sseMessage", (event) => {
      if (event.detail.type !== "status") return;
      (window.__labels[key(event.target)] ??= []).push(event.detail.data);
    });
    document.body.addEventListener("htmx:sseClose", (event) => {
      if (event.detail.type === "message") window.__closed[key(event.target)] = true;
    });
  });
}

// Checks again every 300 ms until the check holds, for at most `timeout` ms.
async function eventually(check, what, timeout = 30_000) {
  for (const end = Date.now() + timeout; !(await check());) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
}

async function recentContentShows(...texts) {
  const html = await page.evaluate(async () => (await fetch("/content/recent", { cache: "no-store" })).text());
  return texts.every((text) => html.includes(text));
}

step("text, a PDF and an image are followed live to Completed and fill the recent content", async () => {
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  assert.equal(await page.title(), "Velka - Dashboard");
  assert.match(await page.textContent("#latest_content_section"), /No content found\./);
  await watchStreams();

  const text = "Otters hold hands while sleeping so that they do not drift apart.";
  assert.equal(await submitIngressForm(page, { content: text, category: "nature", files: [PDF, PNG] }), 200);
  const items = page.locator("#active_jobs_section .task-item[sse-connect]");
  await items.nth(2).waitFor();
  assert.equal(await items.count(), 3);
  assert.deepEqual((await items.locator(".truncate.text-sm").allTextContents()).map((s) => s.trim()),
                   [text, PDF.name, PNG.name]);

  // Each item ends with its check mark in place of the spinner, its stream closed by the server.
  await page.waitForFunction(() => Object.keys(window.__closed).length === 3, null, { timeout: 45_000 });
  assert.equal(await items.locator(".loading-spinner").count(), 0);
  assert.equal(await items.locator("[sse-swap=stop_loading] svg").count(), 3);
  const labels = await page.evaluate(() => window.__labels);
  for (const name of [text, PDF.name, PNG.name]) {
    const seen = labels[name];
    assert.ok(seen?.length >= 2, `${name}: ${seen}`);
    assert.equal(seen.at(-1), "Completed", `${name}: ${seen}`);
    assert.equal(seen.slice(0, -1).includes("Completed"), false, `${name}: ${seen}`);
    assert.equal(await items.filter({ hasText: name }).locator(".task-status").textContent(), "Completed");
  }
  // The image waited behind the other two, and at least one task was seen while it was worked on.
  assert.equal(labels[PNG.name][0], "Pending");
  assert.ok(Object.values(labels).flat().some((label) => /^Processing \(attempt 1 of \d+\)$/.test(label)), labels);

  // The recent content section was reloaded by the streams: one card per content, newest first.
  const cards = page.locator("#latest_content_section article");
  await page.waitForFunction(() => document.querySelectorAll("#latest_content_section article").length === 3);
  const titles = (await cards.locator("h3").allTextContents()).map((s) => s.trim());
  assert.deepEqual([...titles].sort(), [text.slice(0, 50), PDF.name, PNG.name].sort());
  const image = cards.filter({ hasText: PNG.name }).locator("img");
  await image.evaluate((img) => img.decode());
  assert.deepEqual(await image.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [4, 3]);
});

step("a stored file is downloaded under its own name, letters beyond ASCII too, with its bytes", async () => {
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  const card = page.locator("#latest_content_section article").filter({ hasText: PDF.name });
  const [download] = await Promise.all([page.waitForEvent("download"), card.locator("a[aria-label='Download file']").click()]);
  assert.equal(download.suggestedFilename(), PDF.name);
  const chunks = [];
  for await (const piece of await download.createReadStream()) chunks.push(piece);
  assert.deepEqual(Buffer.concat(chunks), PDF.buffer);
  // The click was a download: the dashboard stays where it was, with no dialog opened.
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.locator("#body_modal").count(), 0);
});

step("an empty submission and an oversized file say why in the dialog and a toast, and queue nothing", async () => {
  const tasks = async () => (await rows("SELECT VALUE id FROM ingestion_task")).length;
  const queued = await tasks();
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  // The untouched file input still sends an empty file part: that is no file.
  assert.equal(await submitIngressForm(page, { content: "x", category: "empty", closes: false }), 200);
  const error = page.locator("#body_modal[open] #error-message");
  await error.waitFor();
  assert.equal((await error.textContent()).trim(), "You need to either add files or content");
  assert.equal(await page.inputValue("#body_modal input[name=category]"), "empty");
  // The form came back in place of the open dialog, not among the tasks.
  assert.equal(await page.locator("dialog").count(), 1);
  assert.equal(await page.locator("#active_jobs_section dialog, #active_jobs_section form").count(), 0);
  await page.click("#body_modal button:has-text('Close')");

  const big = { name: "big.txt", mimeType: "text/plain", buffer: Buffer.alloc(10_000_001, "a") };
  assert.equal(await submitIngressForm(page, { category: "big", files: [big], closes: false }), 413);
  const toast = page.locator("#toast-container .toast-alert.alert-error");
  await toast.waitFor();
  assert.equal(await toast.locator(".toast-alert-title").textContent(), "Upload refused");
  assert.match(await toast.textContent(), /field 'files' is larger than 10000000 bytes/);
  assert.equal(await page.locator("#body_modal[open]").count(), 1);

  // Away from the dashboard the sidebar's form swaps nothing in, and its error line comes back alike.
  await page.goto(`${app.base}/scratchpad`, { waitUntil: "load" });
  assert.equal(await submitIngressForm(page, { content: "x", category: "elsewhere", closes: false }), 200);
  await error.waitFor();
  assert.equal(await page.inputValue("#body_modal input[name=category]"), "elsewhere");
  assert.equal(await page.locator("dialog").count(), 1);
  assert.equal(await tasks(), queued);
});

step("a queued job is deleted from the active tasks and is gone from the archive", async () => {
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  const files = ["first.txt", "second.txt", "third.txt"].map((name) => ({
    name, mimeType: "text/plain", buffer: Buffer.from(`Notes kept in ${name} about river otters.`),
  }));
  assert.equal(await submitIngressForm(page, { category: "queue", files }), 200);

  // The refreshed section lists the unfinished tasks; the last one waits behind the others.
  await page.click("button[aria-label='Refresh active tasks']");
  const row = page.locator("#active_jobs_section .task-item").filter({ hasText: "third.txt" });
  await row.waitFor();
  assert.match(await row.textContent(), /Pending/);
  const [[taskId]] = await app.db.query(
    "SELECT VALUE record::id(id) FROM ingestion_task WHERE content.File.file_info.file_name = 'third.txt'");
  assert.ok(taskId);

  const deleted = page.waitForResponse((r) => r.url().endsWith(`/jobs/${taskId}`) && r.request().method() === "DELETE");
  await row.locator("button[aria-label='Cancel task']").click();
  assert.equal((await deleted).status(), 200);
  await row.waitFor({ state: "detached" });
  assert.deepEqual(await rows("SELECT id FROM type::thing('ingestion_task', $id)", { id: taskId }), []);

  await page.click("button[aria-label='View task archive']");
  await page.waitForSelector("#body_modal[open] table");
  const archive = await page.textContent("#body_modal table");
  assert.match(archive, /first\.txt/);
  assert.match(archive, /second\.txt/);
  assert.doesNotMatch(archive, /third\.txt/);
  assert.doesNotMatch(archive, new RegExp(taskId));
  await page.click("#body_modal button:has-text('Close')");

  // The deleted task never becomes content, while the others do.
  await eventually(() => recentContentShows("first.txt", "second.txt"), "the other two contents");
  assert.deepEqual(await rows("SELECT id FROM text_content WHERE file_info.file_name = 'third.txt'"), []);
});

step("a scratchpad auto-saves, is renamed, archived, restored and ingested as content", async () => {
  await page.goto(`${app.base}/scratchpad`, { waitUntil: "load" });
  assert.match(await page.textContent("#main_section"), /No scratchpads yet/);
  await page.fill("#main_section form input[name=title]", "Trip plans");
  await page.press("#main_section form input[name=title]", "Enter");
  // A new scratchpad opens in the editor at once.
  const area = page.locator("#body_modal[open] #scratchpad-content");
  await area.waitFor();

  const saved = page.waitForResponse((r) => r.url().includes("/auto-save") && r.request().method() === "PATCH");
  await area.pressSequentially("Pack the tent and the otter field guide.");
  const reply = await saved;
  assert.equal(reply.status(), 200);
  const body = await reply.json();
  assert.equal(body.success, true);
  assert.match(body.last_saved_at_iso, /^\d{4}-\d\d-\d\dT/);
  await page.waitForFunction(() => !document.querySelector("#saved-mark").classList.contains("invisible"));
  assert.equal(await page.textContent("#last-saved"), body.last_saved_at_display);
  assert.equal(await page.textContent("#char-count"), "40");

  await page.click("#edit-title-button");
  await page.fill("#title-input", "Otter trip");
  const renamed = page.waitForResponse((r) => r.url().endsWith("/title") && r.request().method() === "PATCH");
  await page.press("#title-input", "Enter");
  assert.equal((await renamed).status(), 200);
  await page.waitForFunction(() => document.querySelector("#scratchpad-title")?.textContent === "Otter trip");
  await page.click("#body_modal button:has-text('Close')");

  // The saved text is what a fresh page shows.
  await page.reload({ waitUntil: "load" });
  const card = page.locator(".scratchpad-card").filter({ hasText: "Otter trip" });
  assert.match(await card.textContent(), /Pack the tent and the otter field guide\./);

  await card.locator("button[aria-label='Archive scratchpad']").click();
  const archived = page.locator(".archived-scratchpad").filter({ hasText: "Otter trip" });
  await archived.waitFor({ state: "attached" });
  assert.equal(await page.locator(".scratchpad-card").count(), 0);
  assert.match(await page.textContent("#toast-container"), /Scratchpad archived/);

  await page.click("summary:has-text('Archived Scratchpads')");
  await archived.locator("button:has-text('Restore')").click();
  await card.waitFor();
  assert.equal(await page.locator(".archived-scratchpad").count(), 0);

  await card.locator("button[aria-label='Edit scratchpad']").click();
  await page.waitForSelector("#body_modal[open] #scratchpad-content");
  assert.equal(await page.inputValue("#scratchpad-content"), "Pack the tent and the otter field guide.");
  await page.click("#ingest-button");
  const ingested = page.waitForResponse((r) => r.url().endsWith("/ingest"));
  await page.click("#confirm-ingest-button");
  assert.equal((await ingested).status(), 200);
  await page.waitForSelector("#body_modal[open]", { state: "detached" });
  await archived.waitFor({ state: "attached" });
  assert.match(await archived.textContent(), /Ingestion started/);
  assert.equal(await page.locator(".scratchpad-card").count(), 0);

  // The worker turns it into content of the category "scratchpad".
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  await eventually(() => recentContentShows("Pack the tent and the otter field guide."), "the scratchpad's content");
  const [content] = await rows("SELECT text, category, context FROM text_content WHERE category = 'scratchpad'");
  assert.deepEqual(content, { text: "Pack the tent and the otter field guide.", category: "scratchpad",
                              context: "Scratchpad: Otter trip" });
});

step("another user's ids are refused on every route of these pages and nothing of theirs changes", async () => {
  const user = await ownerId();
  const [[taskId], [fileId], [contentId], [padId]] = await app.db.query(
    "SELECT VALUE record::id(id) FROM ingestion_task WHERE user_id = $user LIMIT 1;" +
      "SELECT VALUE record::id(id) FROM file WHERE user_id = $user AND file_name = $name;" +
      "SELECT VALUE record::id(id) FROM text_content WHERE user_id = $user AND category = 'nature' AND file_info IS NONE;" +
      "SELECT VALUE record::id(id) FROM scratchpad WHERE user_id = $user;",
    { user, name: PDF.name });
  const ids = { task: taskId, file: fileId, content: contentId, pad: padId };
  for (const id of Object.values(ids)) assert.ok(id);
  const before = await records(ids);

  await page.context().clearCookies();
  await signUp(page, app.base, { email: "eve@example.com" });
  const pad = `/scratchpad/${padId}`;
  // Asked of the server each time: the browser keeps the owner's files in its private cache.
  // The statuses the pages give: a task of another user is refused like a missing one; files,
  // contents and scratchpads of another user are refused as not theirs.
  const cases = [
    ["DELETE", `/jobs/${taskId}`, 401],
    ["DELETE", "/jobs/no-such-task", 401],
    ["GET", `/file/${fileId}`, 401],
    ["DELETE", `/text-content/${contentId}`, 401],
    ["GET", `${pad}/modal`, 401],
    ["PATCH", `${pad}/auto-save`, 401, "content=overwritten"],
    ["PATCH", `${pad}/title`, 401, "title=overwritten"],
    ["POST", `${pad}/archive`, 401],
    ["POST", `${pad}/restore`, 401],
    ["POST", `${pad}/ingest`, 401],
    ["DELETE", pad, 401],
  ];
  const answers = await page.evaluate(async (cases) => {
    const out = [];
    for (const [method, path, , body] of cases) {
      const headers = body ? { "Content-Type": "application/x-www-form-urlencoded" } : {};
      const answer = await fetch(path, { method, headers, body, cache: "no-store" });
      out.push([method, path, answer.status, await answer.text()]);
    }
    return out;
  }, cases);
  for (const [i, [method, path, status, text]] of answers.entries()) {
    assert.equal(status, cases[i][2], `${method} ${path}`);
    assert.doesNotMatch(text, /Velka keeps field notes|Otter trip|Pack the tent/, `${method} ${path}`);
  }

  // The status stream of another user's task is its one error event.
  const stream = await page.evaluate(async (id) => {
    const answer = await fetch(`/task/status-stream?task_id=${id}`, { cache: "no-store" });
    return [answer.status, answer.headers.get("content-type"), await answer.text()];
  }, taskId);
  assert.equal(stream[0], 200);
  assert.match(stream[1], /^text\/event-stream/);
  assert.equal(stream[2].trim(),
               "event: error\ndata: Access denied: You do not have permission to view updates for this task.");

  // The newcomer's own pages show none of it.
  for (const path of ["/", "/active-jobs", "/jobs/archive", "/content/recent", "/scratchpad", "/ingress-form"]) {
    const html = await page.evaluate(async (path) => (await fetch(path, { cache: "no-store" })).text(), path);
    for (const secret of [taskId, fileId, contentId, padId, "Otters hold hands", "Otter trip", "nature", PDF.name])
      assert.equal(html.includes(secret), false, `${path} shows ${secret}`);
  }

  const afterwards = await records(ids);
  assert.deepEqual(afterwards, before);
  for (const result of afterwards) assert.equal(result.length, 1);
  // A view transition cut short by the next swap is the browser's notice, not a script fault.
  assert.deepEqual(failures.filter((m) => !/Transition was skipped/.test(m)), []);
});

step("typing into a scratchpad archived in another tab is refused on screen and stays in the editor", async () => {
  await page.goto(`${app.base}/scratchpad`, { waitUntil: "load" });
  await page.fill("#main_section form input[name=title]", "Two tabs");
  await page.press("#main_section form input[name=title]", "Enter");
  const area = page.locator("#body_modal[open] #scratchpad-content");
  await area.waitFor();

  // The same user archives it in a second tab while this editor stays open.
  const other = await page.context().newPage();
  try {
    await other.goto(`${app.base}/scratchpad`, { waitUntil: "load" });
    await other.locator(".scratchpad-card").filter({ hasText: "Two tabs" })
      .locator("button[aria-label='Archive scratchpad']").click();
    await other.locator(".archived-scratchpad").filter({ hasText: "Two tabs" }).waitFor({ state: "attached" });
  } finally {
    await other.close();
  }

  const typed = "Lines written after the other tab archived it.";
  const saved = page.waitForResponse((r) => r.url().includes("/auto-save") && r.request().method() === "PATCH");
  await area.pressSequentially(typed);
  await saved;
  const toast = page.locator("#toast-container .toast-alert.alert-error");
  await toast.waitFor();
  assert.match(await toast.textContent(), /Cannot save an archived scratchpad; restore it first/);
  assert.equal(await area.inputValue(), typed);
  assert.equal(await page.locator("#saved-mark").evaluate((mark) => mark.classList.contains("invisible")), true);
  assert.deepEqual(await rows("SELECT content, is_archived FROM scratchpad WHERE title = 'Two tabs'"),
                   [{ content: "", is_archived: true }]);
});

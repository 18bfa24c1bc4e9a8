// The content pages in a real browser, against `main`, `dbhost serve` and the fake model service:
// contents ingested through the dashboard are edited in the content list's dialog and from the
// dashboard, deleted from both (with what was drawn from them and their unshared file), after
// which their pages answer as missing; another user's content is refused as not theirs everywhere.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { submitIngressForm } from "./ingestion_form.mjs";
import { openPage, signUp, startApp, withScreenshotOnFailure } from "./support.mjs";

const OWNER = "cora@example.com";
const TEXT = "Velvet worms hunt by spraying sticky slime over their prey.";
const file = (name, text) => ({ name, mimeType: "text/plain", buffer: Buffer.from(text) });

let app;
let page;
let failures;
before(async () => {
  app = await startApp({ database: "serve" });
  ({ page, failures } = await openPage(app, 20_000));
  await signUp(page, app.base, { email: OWNER });
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  const files = [file("tardigrades.txt", "Tardigrades survive drying out for decades."),
                 file("diary.txt", "Saw a heron at the pond this morning.")];
  assert.equal(await submitIngressForm(page, { content: TEXT, category: "biology", files }), 200);
  // The task streams reload the recent content as each task ends.
  await page.waitForFunction(() => document.querySelectorAll("#latest_content_section article").length === 3, null,
                             { timeout: 30_000 });
});
after(async () => {
  await app?.stop();
});

const step = (name, body) => test(name, { timeout: 60_000 }, () => withScreenshotOnFailure(page, name, body));

async function contentId(where, vars = {}) {
  const [[id]] = await app.db.query(`SELECT VALUE record::id(id) FROM text_content WHERE ${where}`, vars);
  assert.ok(id, where);
  return id;
}

// Status and text of each request, asked of the server from the signed-in page.
function answers(requests) {
  return page.evaluate(async (requests) => {
    const out = [];
    for (const [method, path, body] of requests) {
      const headers = body ? { "Content-Type": "application/x-www-form-urlencoded" } : {};
      const answer = await fetch(path, { method, headers, body, cache: "no-store" });
      out.push([answer.status, await answer.text()]);
    }
    return out;
  }, requests);
}

// Every route of the content pages that takes a content id, with the status it should give.
const contentRoutes = (id, status) => [
  ["GET", `/content/${id}/read`, null, status],
  ["GET", `/content/${id}`, null, status],
  ["PATCH", `/content/${id}`, "context=c&category=k&text=overwritten", status],
  ["DELETE", `/content/${id}`, null, status],
];

async function expectStatuses(cases) {
  const got = await answers(cases.map(([method, path, body]) => [method, path, body]));
  got.forEach(([status], i) => assert.equal(status, cases[i][3], `${cases[i][0]} ${cases[i][1]}`));
  return got;
}

step("a content is edited in the content list's dialog and the list and reader show the change", async () => {
  await page.goto(`${app.base}/content`, { waitUntil: "load" });
  assert.equal(await page.title(), "Velka - Content");
  const id = await contentId("text = $text", { text: TEXT });
  const card = page.locator(`#content-card-${id}`);
  await card.locator("button[aria-label='Edit content']").click();
  await page.waitForSelector("#body_modal[open] textarea[name=text]");
  assert.equal(await page.inputValue("#body_modal textarea[name=text]"), TEXT);
  assert.equal(await page.inputValue("#body_modal input[name=category]"), "biology");

  const edited = "Velvet worms catch crickets with a <b>glue</b> they spray.";
  await page.fill("#body_modal textarea[name=text]", edited);
  await page.fill("#body_modal input[name=category]", "zoology");
  await page.fill("#body_modal input[name=context]", "Seen on a field trip");
  const saved = page.waitForResponse((r) => r.url().endsWith(`/content/${id}`) && r.request().method() === "PATCH");
  await page.click("#body_modal button:has-text('Save Changes')");
  assert.equal((await saved).status(), 200);
  await page.waitForSelector("#body_modal[open]", { state: "detached" });
  await page.waitForFunction((id) => document.querySelector(`#content-card-${id}`)?.textContent.includes("zoology"), id);
  assert.match(await card.textContent(), /Seen on a field trip/);
  // Stored text is shown as text, never as markup.
  assert.match(await card.locator("h3").textContent(), /<b>glue<\/b>/);
  assert.deepEqual(await page.locator("select[name=category] option").allTextContents(), ["All Categories", "biology", "zoology"]);

  // The change is stored: a fresh page and the reading dialog show it.
  await page.reload({ waitUntil: "load" });
  await card.locator("button[aria-label='Read content']").click();
  await page.waitForSelector("#body_modal[open] .markdown-content");
  assert.match(await page.textContent("#body_modal .markdown-content"), /Velvet worms catch crickets/);
  await page.click("#body_modal button:has-text('Close')");
  const [[stored]] = await app.db.query("SELECT text, category, context FROM type::thing('text_content', $id)", { id });
  assert.deepEqual(stored, { text: edited, category: "zoology", context: "Seen on a field trip" });
});

step("a content deleted from the content list goes with what was drawn from it and its pages answer as missing", async () => {
  await page.goto(`${app.base}/content`, { waitUntil: "load" });
  const id = await contentId("file_info.file_name = 'tardigrades.txt'");
  const [[fileId]] = await app.db.query("SELECT VALUE file_info.id FROM type::thing('text_content', $id)", { id });
  const derived = "SELECT VALUE id FROM text_chunk WHERE source_id = $id;" +
                  "SELECT VALUE id FROM knowledge_entity WHERE source_id = $id;" +
                  "SELECT VALUE id FROM relates_to WHERE metadata.source_id = $id;";
  const drawn = await app.db.query(derived, { id });
  assert.ok(drawn.every((ids) => ids.length >= 1), "ingestion drew chunks, entities and a relationship from it");
  assert.equal((await answers([["GET", `/file/${fileId}`]]))[0][0], 200);

  const card = page.locator(`#content-card-${id}`);
  assert.equal(await page.locator("#text_content_cards article").count(), 3);
  await card.locator("button[aria-label='Delete content']").click();
  await card.waitFor({ state: "detached" });
  assert.equal(await page.locator("#text_content_cards article").count(), 2);
  await page.reload({ waitUntil: "load" });
  assert.equal(await page.locator("#text_content_cards article").count(), 2);
  assert.doesNotMatch(await page.textContent("#text_content_cards"), /tardigrades\.txt/);

  await expectStatuses([...contentRoutes(id, 404), ["DELETE", `/text-content/${id}`, null, 404],
                        ["GET", `/file/${fileId}`, null, 404]]);
  assert.deepEqual(await app.db.query(derived + "SELECT id FROM type::thing('file', $file);", { id, file: fileId }),
                   [[], [], [], []]);
});

step("a content is edited and deleted from the dashboard's recent content", async () => {
  await page.goto(`${app.base}/`, { waitUntil: "load" });
  const id = await contentId("file_info.file_name = 'diary.txt'");
  const card = page.locator(`#latest_content_section #content-card-${id}`);
  await card.locator("button[aria-label='Edit content']").click();
  await page.waitForSelector("#body_modal[open] input[name=context]");
  await page.fill("#body_modal input[name=context]", "Pond notes");
  await page.click("#body_modal button:has-text('Save Changes')");
  await page.waitForFunction((id) => document.querySelector(`#content-card-${id}`)?.textContent.includes("Pond notes"), id);
  assert.equal(await page.locator("#latest_content_section article").count(), 2);

  await card.locator("button[aria-label='Delete content']").click();
  await card.waitFor({ state: "detached" });
  assert.equal(await page.locator("#latest_content_section article").count(), 1);
  await expectStatuses(contentRoutes(id, 404));
});

step("another user's content is refused on every content route and stays as it was", async () => {
  const id = await contentId("category = 'zoology'");
  const [before] = await app.db.query("SELECT * FROM type::thing('text_content', $id)", { id });
  await page.context().clearCookies();
  await signUp(page, app.base, { email: "mallory@example.com" });
  const got = await expectStatuses([...contentRoutes(id, 401), ["DELETE", `/text-content/${id}`, null, 401]]);
  for (const [, text] of got) assert.doesNotMatch(text, /Velvet worms|zoology|field trip/);
  for (const path of ["/content", "/content/recent", "/"]) {
    const [[, html]] = await answers([["GET", path]]);
    assert.doesNotMatch(html, /Velvet worms|zoology|Pond notes/, path);
  }
  assert.deepEqual(await app.db.query("SELECT * FROM type::thing('text_content', $id)", { id }), [before]);
  // A view transition cut short by the next swap is the browser's notice, not a script fault.
  assert.deepEqual(failures.filter((m) => !/Transition was skipped/.test(m)), []);
});

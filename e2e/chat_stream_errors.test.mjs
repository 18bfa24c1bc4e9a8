// A chat answer whose model stream garbles one piece in the middle: the page keeps the stream
// open through the "error" event and shows the whole answer with its references, and the stored
// answer is that text with its references, so a reload shows the same.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { askInChat, signUp, startApp, storeEntity } from "./support.mjs";

const kAnswer = "Here is what your knowledge base holds on this.";

let app;
before(async () => {
  // A good piece, then one that is no JSON, then the rest of the answer, written at a model's pace.
  app = await startApp({
    database: "serve",
    modelArgs: ["--garble", "/chat/completions=4", "--stream-over", "/chat/completions=1500"],
  });
});
after(async () => {
  await app?.stop();
});

test("chat: a garbled piece of the model stream neither cuts the answer off nor is stored", async () => {
  const page = await app.browser.newPage();
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  const events = [];
  await signUp(page, app.base, { email: "eve@example.com" });
  const entityId = await storeEntity(app.db, "eve@example.com", "Bee hives");

  await page.goto(`${app.base}/chat`, { waitUntil: "load" });
  await page.exposeFunction("recordEvent", (type) => events.push(type));
  await page.evaluate(() => {
    document.body.addEventListener("htmx:sseOpen", (event) => {
      for (const name of ["chat_message", "error", "references", "close_stream"])
        event.detail.source.addEventListener(name, () => window.recordEvent(name));
    });
  });
  await askInChat(page, "How are the hives?");
  await page.waitForURL(/\/chat\/[0-9a-f-]{36}$/);
  await page.waitForSelector(`.reference-badge-container[data-reference="${entityId}"]`, { state: "attached" });
  assert.equal((await page.locator("[id^=ai-message-content-]").innerText()).trim(), kAnswer);
  const error = events.indexOf("error");
  assert.ok(error > 0, `an "error" came between the pieces: ${events.join(" ")}`);
  assert.ok(events.lastIndexOf("chat_message") > error, "pieces followed the error");
  assert.equal(await page.locator(".loading-id-" + (await questionId(page))).isVisible(), false);

  const [stored] = await app.db.query(
    "SELECT content, references FROM message WHERE role = 'AI' AND conversation_id IN " +
      "(SELECT VALUE record::id(id) FROM conversation WHERE user_id = (SELECT VALUE record::id(id) FROM user " +
      "WHERE email = 'eve@example.com')[0]);",
  );
  assert.deepEqual(stored, [{ content: kAnswer, references: [entityId] }]);

  await page.reload({ waitUntil: "load" });
  const bubbles = await page.locator("#chat_container .markdown-content").allInnerTexts();
  assert.deepEqual(bubbles.map((text) => text.trim()), ["How are the hives?", kAnswer]);
  assert.equal(await page.locator("[id^=references-toggle-]").count(), 1);
  assert.deepEqual(failures, []);
  await page.close();
});

async function questionId(page) {
  const id = await page.locator("[id^=ai-message-content-]").getAttribute("id");
  return id.slice("ai-message-content-".length);
}

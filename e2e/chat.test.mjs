// The chat pages in a real browser: a question streams in piece by piece and cites an entity of
// the user, whose tooltip loads; a reload shows the stored answer without answering again; a chat
// from an answer; the sidebar lists, renames and deletes; another user's conversation is refused.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { askInChat as ask, signUp, startApp, storeEntity } from "./support.mjs";

let app;
before(async () => {
  app = await startApp({ database: "serve" });
});
after(async () => {
  await app?.stop();
});

test("chat: streamed cited answers, reload, chat from an answer, sidebar and isolation", async () => {
  const page = await app.browser.newPage();
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  const streams = [];
  page.on("request", (request) => {
    if (request.url().includes("/chat/response-stream")) streams.push(request.url());
  });

  await signUp(page, app.base, { email: "ann@example.com" });
  const entityId = await storeEntity(app.db, "ann@example.com", "Garden plan");

  await page.goto(`${app.base}/chat`, { waitUntil: "load" });
  assert.equal(await page.title(), "Velka - Chat");
  await page.evaluate(() => {
    window.__pieces = 0;
    document.body.addEventListener("htmx:sseBeforeMessage", (event) => {
      if (event.detail.type === "chat_message") window.__pieces += 1;
    });
  });
  await ask(page, "What about the garden?");
  await page.waitForURL(/\/chat\/[0-9a-f-]{36}$/);
  const conversationUrl = page.url();
  await page.waitForSelector(`.reference-badge-container[data-reference="${entityId}"]`, { state: "attached" });
  const answer = await page.locator("[id^=ai-message-content-]").innerText();
  assert.equal(answer.trim(), "Here is what your knowledge base holds on this.");
  assert.ok((await page.evaluate(() => window.__pieces)) > 1, "the answer arrived in several pieces");
  assert.equal(await page.inputValue("#chat-input"), "");

  await page.click("[id^=references-toggle-]");
  await page.hover(".reference-badge-container");
  await page.waitForFunction(() => {
    const tooltip = document.querySelector(".reference-tooltip:not(.hidden)");
    return tooltip && tooltip.textContent.includes("Garden plan");
  });
  assert.match(await page.locator(".reference-tooltip").innerText(), /Notes about Garden plan/);

  // The stream closed on "close_stream" and was not opened again.
  await page.waitForTimeout(500);
  assert.equal(streams.length, 1);
  await page.reload({ waitUntil: "load" });
  const bubbles = await page.locator("#chat_container .markdown-content").allInnerTexts();
  assert.deepEqual(bubbles.map((text) => text.trim()), ["What about the garden?", "Here is what your knowledge base holds on this."]);
  assert.equal(streams.length, 1, "a reload answers nothing again");

  // The next question of the page continues the same conversation.
  await ask(page, "And the tomatoes?");
  await page.waitForFunction(() => document.querySelectorAll(".reference-badge-container").length >= 2);
  assert.equal(page.url(), conversationUrl);

  // A chat started from an answer carries it.
  const started = await page.request.post(`${app.base}/initialized-chat`, {
    form: { user_query: "Where is the shed?", llm_response: "Behind the **garden**.", references: JSON.stringify([entityId]) },
  });
  assert.equal(started.status(), 200);
  const startedUrl = `${app.base}${started.headers()["hx-push"]}`;
  await page.goto(startedUrl, { waitUntil: "load" });
  const carried = await page.locator("#chat_container .markdown-content").allInnerTexts();
  assert.deepEqual(carried.map((text) => text.trim()), ["Where is the shed?", "Behind the garden."]);
  assert.equal(await page.locator("[id^=references-toggle-]").count(), 1);

  // The sidebar lists both conversations, renames and deletes in place.
  const entries = page.locator(".drawer-side li[id^=conversation-]");
  assert.equal(await entries.count(), 2);
  await page.locator(".drawer-side li").first().locator("[aria-label='Rename chat']").click();
  await page.fill(".drawer-side input[name=title]", "Shed questions");
  await page.click(".drawer-side [aria-label='Save title']");
  await page.waitForSelector(".drawer-side a:text('Shed questions')");
  page.once("dialog", (dialog) => dialog.accept());
  await page.locator(".drawer-side li").first().locator("[aria-label='Delete chat']").click();
  await page.waitForFunction(() => document.querySelectorAll(".drawer-side li[id^=conversation-]").length === 1);

  // Another user sees nothing of ann's conversation.
  await page.goto(`${app.base}/signout`);
  await signUp(page, app.base, { email: "bob@example.com" });
  const foreign = await page.goto(conversationUrl, { waitUntil: "load" });
  assert.equal(foreign.status(), 401);
  assert.doesNotMatch(await page.content(), /garden/i);

  assert.deepEqual(failures, []);
  await page.close();
});

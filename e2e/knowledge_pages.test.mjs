// The knowledge and search pages in a real browser: the graph with its controls and legends,
// an entity made by hand with suggested relationships ticked, edited and deleted with its edges,
// a relationship drawn in the table, and a search with safe highlights.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { signUp, startApp } from "./support.mjs";

let app;
let page;
const failures = [];
before(async () => {
  app = await startApp();
  page = await app.browser.newPage();
  page.on("pageerror", (error) => failures.push(error.message));
  await signUp(page, app.base, { email: "kg@example.com" });
});
after(async () => {
  await app?.stop();
});

async function createEntity(name, description, { suggest = false } = {}) {
  await page.click("button:has-text('New Entity')");
  await page.waitForSelector("#body_modal[open] input[name=name]");
  await page.fill("#body_modal input[name=name]", name);
  await page.fill("#body_modal textarea[name=description]", description);
  if (suggest) {
    const answer = page.waitForResponse((r) => r.url().endsWith("/knowledge-entity/suggestions"));
    await page.click("button:has-text('Suggest Relationships')");
    assert.equal((await answer).status(), 200);
  }
  const created = page.waitForResponse((r) => r.url().endsWith("/knowledge-entity") && r.request().method() === "POST");
  await page.click("#body_modal button:has-text('Create Entity')");
  assert.equal((await created).status(), 200);
  await page.waitForSelector(`#entity-list .entity-card:has-text("${name}")`);
}

async function graph() {
  return page.evaluate(async () => (await fetch("/knowledge/graph.json", { headers: { Accept: "application/json" } })).json());
}

test("entities made by hand appear in the list, the graph and its legends", async () => {
  await page.goto(`${app.base}/knowledge`, { waitUntil: "load" });
  assert.match(await page.textContent("#entity-list"), /No knowledge entities found\./);
  await createEntity("Orbital mechanics", "How satellites <b>move</b> around planets");
  await createEntity("Rocket engines", "What pushes a rocket into orbit");
  await page.waitForSelector("#knowledge-graph svg circle");
  assert.equal(await page.locator("#knowledge-graph svg circle").count(), 2);
  await page.waitForSelector("#knowledge-graph .kg-overlay input");
  assert.match(await page.textContent("#knowledge-graph .kg-legend"), /Entity Type/);
  // Stored text reaches the page as text, never as markup.
  assert.equal(await page.locator("#entity-list b").count(), 0);
});

test("suggested relationships are ticked and become edges of the new entity", async () => {
  await page.goto(`${app.base}/knowledge`, { waitUntil: "load" });
  await page.click("button:has-text('New Entity')");
  await page.waitForSelector("#body_modal[open] #relationship-list input[name=relationship_ids]");
  await page.fill("#body_modal input[name=name]", "Launch window");
  const answer = page.waitForResponse((r) => r.url().endsWith("/knowledge-entity/suggestions"));
  await page.click("button:has-text('Suggest Relationships')");
  assert.equal((await answer).status(), 200);
  // Whatever the retrieval suggests, tick both known entities before creating.
  for (const box of await page.locator("#relationship-list input[name=relationship_ids]").all()) await box.check();
  const created = page.waitForResponse((r) => r.url().endsWith("/knowledge-entity") && r.request().method() === "POST");
  await page.click("#body_modal button:has-text('Create Entity')");
  assert.equal((await created).status(), 200);
  await page.waitForSelector('#entity-list .entity-card:has-text("Launch window")');
  const data = await graph();
  assert.equal(data.nodes.length, 3);
  assert.equal(data.links.length, 2);
  const launch = data.nodes.find((n) => n.name === "Launch window");
  assert.equal(launch.degree, 2);
  assert.equal(await page.locator("#relationship_table_section tr.relationship-row").count(), 2);
});

test("a relationship is drawn in the table and an entity is edited, then deleted with its edges", async () => {
  await page.goto(`${app.base}/knowledge`, { waitUntil: "load" });
  const ids = Object.fromEntries((await graph()).nodes.map((n) => [n.name, n.id]));
  await page.selectOption("#new_relationship select[name=in_]", ids["Rocket engines"]);
  await page.selectOption("#new_relationship select[name=out]", ids["Orbital mechanics"]);
  await page.fill("#new_relationship input[name=relationship_type]", "enables");
  const saved = page.waitForResponse((r) => r.url().endsWith("/knowledge-relationship"));
  await page.press("#new_relationship input[name=relationship_type]", "Enter");
  assert.equal((await saved).status(), 200);
  await page.waitForSelector("#relationship_table_section td:has-text('enables')");
  assert.equal((await graph()).links.length, 3);

  const card = page.locator('#entity-list .entity-card:has-text("Rocket engines")');
  await card.locator("button[aria-label='Edit entity']").click();
  await page.waitForSelector("#body_modal[open] input[name=name]");
  await page.fill("#body_modal input[name=name]", "Rocket motors");
  await page.click("#body_modal button:has-text('Save Changes')");
  await page.waitForSelector('#entity-list .entity-card:has-text("Rocket motors")');

  const launchCard = page.locator('#entity-list .entity-card:has-text("Launch window")');
  await launchCard.locator("button[aria-label='Delete entity']").click();
  await page.waitForFunction(() => !document.querySelector("#entity-list").textContent.includes("Launch window"));
  const data = await graph();
  assert.equal(data.nodes.length, 2);
  assert.deepEqual(data.links.map((l) => l.relationship_type), ["enables"]);
});

test("search finds an entity and shows its stored markup as text", async () => {
  await page.goto(`${app.base}/knowledge`, { waitUntil: "load" });
  await page.fill("#search-input", "satellites");
  await page.press("#search-input", "Enter");
  await page.waitForSelector("#search-results [data-result-type=knowledge_entity]");
  assert.match(page.url(), /\/search\?query=satellites/);
  const hit = page.locator("#search-results [data-result-type=knowledge_entity]").first();
  assert.match(await hit.textContent(), /Orbital mechanics/);
  // The stored "<b>move</b>" stays text; only the search's own match markers may be bold.
  for (const bold of await hit.locator("b").allTextContents()) assert.match(bold, /satellites/i);
  assert.match(await hit.textContent(), /<b>move<\/b>/);
});

test("another user's entity is refused as not theirs", async () => {
  const id = (await graph()).nodes[0].id;
  const other = await app.browser.newPage();
  try {
    await other.context().clearCookies();
    await signUp(other, app.base, { email: "other@example.com" });
    const [status, html] = await other.evaluate(async (id) => {
      const answer = await fetch(`/knowledge-entity/${id}`);
      return [answer.status, await answer.text()];
    }, id);
    assert.equal(status, 401);
    assert.doesNotMatch(html, new RegExp(id));
  } finally {
    await other.close();
  }
  // A view transition cut short by the next swap is the browser's notice, not a script fault.
  assert.deepEqual(failures.filter((m) => !/Transition was skipped/.test(m)), []);
});

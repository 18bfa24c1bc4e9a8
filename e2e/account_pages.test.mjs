// Sign-up, sign-in, the account page and the administration page in a real browser, against
// `main`, `dbhost serve` and the fake model service. The tests run in order and share the
// browser: the first signs up the administrator the later ones use.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { signUp, startApp } from "./support.mjs";

let app;
let page;
before(async () => {
  // Slow embeddings keep the re-embedding running long enough to start a second program meanwhile.
  app = await startApp({ database: "serve", modelArgs: ["--slow", "/embeddings=500"] });
  page = await app.browser.newPage();
  page.on("dialog", (dialog) => dialog.accept());
});
after(async () => {
  await app?.stop();
});

const ADMIN = "ada@example.com";

async function userId(email) {
  const [rows] = await app.db.query("SELECT VALUE record::id(id) FROM user WHERE email = $email", { email });
  return rows[0];
}

// A second session outside the browser: the cookie of a sign-in (or sign-up) by fetch.
async function fetchSession(path, fields) {
  const answer = await fetch(`${app.base}${path}`, {
    method: "POST",
    redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams(fields),
  });
  const cookie = answer.headers.get("set-cookie")?.split(";")[0] ?? "";
  return { status: answer.status, body: await answer.text(), cookie };
}

async function accountStatus(cookie) {
  const answer = await fetch(`${app.base}/account`, { redirect: "manual", headers: { Cookie: cookie } });
  return [answer.status, answer.headers.get("location")];
}

async function signIn(email, password, remember) {
  await page.goto(`${app.base}/signin`, { waitUntil: "load" });
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  if (remember) await page.check('input[name="remember_me"]');
  await Promise.all([page.waitForURL((url) => url.pathname === "/"), page.click("#submit-btn")]);
}

async function signOut() {
  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  await Promise.all([page.waitForURL((url) => url.pathname === "/signin"), page.click('a[href="/signout"]')]);
}

test("the first sign-up is the administrator; sign-out, then sign-in with remember-me", async () => {
  await signUp(page, app.base, { email: ADMIN });
  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  assert.equal(await page.inputValue('input[name="email"]'), ADMIN);
  assert.equal(await page.locator('a[href="/admin"]').count(), 1);
  const signedIn = (await page.context().cookies()).find((c) => c.name === "session");
  await signOut();
  const [kept] = await app.db.query("SELECT VALUE sessionid FROM test_session_table WHERE sessionid = $id",
                                    { id: signedIn.value });
  assert.deepEqual(kept, []);  // destroyed, not merely emptied

  await page.fill('input[name="email"]', ADMIN);
  await page.fill('input[name="password"]', "wrong-pass");
  await page.click("#submit-btn");
  await page.locator("#login-result", { hasText: "Incorrect email or password" }).waitFor();

  await signIn(ADMIN, "Secret123", true);
  const [sessions] = await app.db.query("SELECT VALUE sessionstore FROM test_session_table WHERE sessionuser = $id",
                                        { id: await userId(ADMIN) });
  assert.deepEqual(sessions.map((store) => JSON.parse(store).long_term), [true]);
});

test("an API key is shown once and then only said to exist", async () => {
  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  await page.click("text=Create API-Key");
  const key = await page.locator("#api_key_input").inputValue();
  assert.match(key, /^vk_[0-9a-f]{32}$/);
  const [found] = await app.db.query("SELECT VALUE email FROM user WHERE api_key = $key", { key });
  assert.deepEqual(found, []);  // the record keeps a digest, not the key
  await page.reload({ waitUntil: "load" });
  assert.equal(await page.locator("#api_key_exists").count(), 1);
  assert.equal((await page.content()).includes(key), false);
});

test("a password change ends the other sessions and a time zone change sticks", async () => {
  const other = await fetchSession("/signin", { email: ADMIN, password: "Secret123" });
  assert.deepEqual(await accountStatus(other.cookie), [200, null]);

  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  await page.click("text=Change Password");
  await page.fill('input[name="old_password"]', "Secret123");
  await page.fill('input[name="new_password"]', "Changed456");
  await page.click('form[hx-patch="/change-password"] button[type="submit"]');
  await page.locator('button[hx-get="/change-password"]').waitFor();
  assert.deepEqual(await accountStatus(other.cookie), [303, "/signin"]);

  await page.selectOption('select[name="timezone"]', "Europe/Paris");
  await page.waitForResponse((response) => response.url().endsWith("/update-timezone"));
  await page.reload({ waitUntil: "load" });  // this session goes on
  assert.equal(await page.locator('select[name="timezone"]').inputValue(), "Europe/Paris");
  assert.equal((await fetchSession("/signin", { email: ADMIN, password: "Changed456" })).status, 303);
});

test("the administrator closes registrations and edits every prompt", async () => {
  await page.goto(`${app.base}/admin`, { waitUntil: "load" });
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/toggle-registrations")),
                     page.uncheck("#registration_open")]);
  const refused = await fetchSession("/signup", { email: "late@example.com", password: "Secret123", timezone: "UTC" });
  assert.equal(refused.body, "<p>Authorization error: Registration is not allowed</p>");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/toggle-registrations")),
                     page.check("#registration_open")]);

  for (const [button, field] of [["Edit Query Prompt", "query_system_prompt"],
                                 ["Edit Ingestion Prompt", "ingestion_system_prompt"],
                                 ["Edit Image Prompt", "image_processing_prompt"]]) {
    await page.click(`text=${button}`);
    const dialog = page.locator("#body_modal[open]");
    await dialog.waitFor();
    await page.click("#reset_prompt_button");
    assert.notEqual(await page.inputValue("#prompt_field"), "");
    await page.fill("#prompt_field", `Prompt for ${field}`);
    await page.click("text=Save Changes");
    await dialog.waitFor({ state: "detached" });
    const [[stored]] = await app.db.query(`SELECT VALUE ${field} FROM system_settings:current`);
    assert.equal(stored, `Prompt for ${field}`);
  }

  // A save that fails shows its toast and keeps the dialog open with the text typed.
  await page.click("text=Edit Query Prompt");
  await page.locator("#body_modal[open]").waitFor();
  await page.fill("#prompt_field", "Never stored");
  const [[settings]] = await app.db.query("SELECT * OMIT id FROM system_settings:current");
  await app.db.query("DELETE system_settings:current");
  try {
    await page.click("text=Save Changes");
    await page.locator("#toast-container .alert-error", { hasText: "Page Not Found" }).waitFor();
    assert.equal(await page.locator("#body_modal[open]").count(), 1);
    assert.equal(await page.inputValue("#prompt_field"), "Never stored");
  } finally {
    await app.db.query("CREATE system_settings:current CONTENT $settings", { settings });
  }
  await page.click("#body_modal button:text('Close')");
});

test("new embedding dimensions re-embed every vector while a second program starts", async () => {
  const vector = Array.from({ length: 1536 }, (_, i) => (i % 7) / 7);
  for (let i = 0; i < 3; i++) {
    await app.db.query("CREATE text_chunk SET user_id = 'u', source_id = 's', chunk = $text, embedding = $vector, " +
                       "created_at = time::now(), updated_at = time::now()", { text: `chunk ${i}`, vector });
  }
  for (let i = 0; i < 2; i++) {
    await app.db.query("CREATE knowledge_entity SET user_id = 'u', source_id = 's', name = $name, description = 'd', " +
                       "entity_type = 'Idea', embedding = $vector, created_at = time::now(), updated_at = time::now()",
                       { name: `entity ${i}`, vector });
  }
  await page.goto(`${app.base}/admin`, { waitUntil: "load" });
  await page.fill('input[name="embedding_dimensions"]', "8");
  assert.equal(await page.locator("#embedding-change-alert").isVisible(), true);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/update-model-settings")),
                     page.click("text=Save Model Settings")]);
  await page.locator("text=(8 dims)").waitFor();

  const lengths = async (table) => (await app.db.query(`SELECT VALUE array::len(embedding) FROM ${table}`))[0];
  const index = async (table, name) => (await app.db.query(`INFO FOR TABLE ${table}`))[0].indexes[name] ?? "";
  const second = await app.startMain();  // start-up while the vectors are being made
  assert.equal((await fetch(`${second.base}/signin`)).status, 200);
  assert.doesNotMatch(await index("knowledge_entity", "idx_embedding_entities"), /DIMENSION 8/);  // still running
  second.stop();

  for (let i = 0; i < 100 && !(await index("knowledge_entity", "idx_embedding_entities")).includes("DIMENSION 8"); i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.match(await index("text_chunk", "idx_embedding_chunks"), /HNSW DIMENSION 8/);
  assert.match(await index("knowledge_entity", "idx_embedding_entities"), /HNSW DIMENSION 8/);
  assert.deepEqual(await lengths("text_chunk"), [8, 8, 8]);
  assert.deepEqual(await lengths("knowledge_entity"), [8, 8]);
});

test("deleting an account removes its records and files and sends its old cookie to /signin", async () => {
  await signOut();
  await signUp(page, app.base, { email: "bob@example.com" });
  const bob = await userId("bob@example.com");
  const other = await fetchSession("/signin", { email: "bob@example.com", password: "Secret123" });
  await app.db.query("CREATE text_content SET user_id = $u, category = 'k', text = 'mine', created_at = time::now(), " +
                     "updated_at = time::now()", { u: bob });
  mkdirSync(join(app.dataDir, bob, "f1"), { recursive: true });
  writeFileSync(join(app.dataDir, bob, "f1", "a.txt"), "bytes");
  const cookie = (await page.context().cookies()).find((c) => c.name === "session");

  await page.goto(`${app.base}/account`, { waitUntil: "load" });
  await Promise.all([page.waitForURL((url) => url.pathname === "/signin"), page.click("text=Delete Account")]);
  const [users, contents] = await app.db.query(
    "SELECT VALUE email FROM user WHERE email = 'bob@example.com'; SELECT VALUE text FROM text_content WHERE user_id = $u",
    { u: bob });
  assert.deepEqual([users, contents], [[], []]);
  assert.equal(existsSync(join(app.dataDir, bob)), false);
  assert.deepEqual(await accountStatus(`session=${cookie.value}`), [303, "/signin"]);
  assert.deepEqual(await accountStatus(other.cookie), [303, "/signin"]);
  assert.equal((await fetchSession("/signin", { email: "bob@example.com", password: "Secret123" })).status, 200);
});

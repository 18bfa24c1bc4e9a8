// The JSON API of both programs, driven by curl over real sockets: `server` and `main` on one
// `dbhost serve` with the fake model service. `server` runs no worker, so what it queues waits
// until a `main` on the same database takes it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { curlIn, form, keyed } from "./curl.mjs";
import { startApp } from "./support.mjs";

const scratch = mkdtempSync(join(tmpdir(), "velka-curl-"));
const { curl, issueKey, accountWithKey } = curlIn(scratch);
let app;
let serverBase;
let mainBase;

before(async () => {
  app = await startApp({ database: "serve", program: process.env.VELKA_SERVER, browser: false });
  serverBase = app.base;
});
after(async () => {
  await app?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

async function tasksOf(email) {
  const [rows] = await app.db.query(
    "SELECT state, created_at FROM ingestion_task WHERE user_id = (SELECT VALUE record::id(id) FROM ONLY user WHERE email = $email LIMIT 1) ORDER BY created_at",
    { email });
  return rows.map((row) => row.state);
}

test("`server` only queues; a `main` elsewhere on the same database processes what it queued", async () => {
  const { key } = await accountWithKey(serverBase, "queued@example.com");
  const answer = await curl(`${serverBase}/api/v1/ingress`,
                            [...keyed(key), ...form(["content=Queued by the server while no worker runs.",
                                                     "context=c", "category=Queued"])]);
  assert.equal(answer.status, 200, answer.body);
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.deepEqual(await tasksOf("queued@example.com"), ["Pending"]);

  mainBase = (await app.startMain()).base;
  const deadline = Date.now() + 60_000;
  let states = await tasksOf("queued@example.com");
  while (states.some((state) => state !== "Succeeded") && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    states = await tasksOf("queued@example.com");
  }
  assert.deepEqual(states, ["Succeeded"]);
  const [contents] = await app.db.query("SELECT VALUE text FROM text_content WHERE category = 'Queued'");
  assert.deepEqual(contents, ["Queued by the server while no worker runs."]);
  assert.equal((await curl(`${serverBase}/api/v1/categories`, keyed(key))).body, '["Queued"]');
});

test("every answer of the API, from both programs", async () => {
  const bigFile = join(scratch, "big.bin");
  writeFileSync(bigFile, Buffer.alloc(10_000_001, 0x61));
  const noteFile = join(scratch, "note.txt");
  writeFileSync(noteFile, "a note sent as a file");
  const error = (text) => JSON.stringify({ error: text, status: "error" });

  for (const [program, base] of [["server", serverBase], ["main", mainBase]]) {
    const { key } = await accountWithKey(base, `curl-${program}@example.com`);
    const cases = [
      ["live", "/api/v1/live", [], 200, '{"status":"ok"}'],
      ["ready", "/api/v1/ready", [], 200, '{"status":"ok","checks":{"db":"ok"}}'],
      ["categories without a key", "/api/v1/categories", [], 401, error("You have to be authenticated")],
      ["categories with an unknown key", "/api/v1/categories", keyed("vk_unknown"), 401,
       error("You have to be authenticated")],
      ["categories before anything is stored", "/api/v1/categories", ["-H", `Authorization: Bearer   ${key}`], 200, "[]"],
      ["a wrong method", "/api/v1/categories", ["-X", "DELETE", ...keyed(key)], 405, null],
      ["ingress of a text", "/api/v1/ingress", [...keyed(key), ...form(["content=three or more", "context=c", "category=Notes"])],
       200, '{"status":"success"}'],
      ["ingress of a file", "/api/v1/ingress", [...keyed(key), ...form([`files=@${noteFile}`, "context=c", "category=Files"])],
       200, '{"status":"success"}'],
      ["ingress of nothing usable", "/api/v1/ingress", [...keyed(key), ...form(["content=ab", "context=c", "category=x"])],
       404, error("No valid content or files provided")],
      ["ingress without context", "/api/v1/ingress", [...keyed(key), ...form(["content=three or more", "category=x"])],
       400, "field 'context' is required"],
      ["ingress without category", "/api/v1/ingress", [...keyed(key), ...form(["content=three or more", "context=c"])],
       400, "field 'category' is required"],
      ["ingress of JSON", "/api/v1/ingress", [...keyed(key), "-H", "Content-Type: application/json", "--data", "{}"],
       400, "request is malformed (Invalid `boundary` for `multipart/form-data` request)"],
      ["ingress of a file over the limit", "/api/v1/ingress",
       [...keyed(key), ...form([`files=@${bigFile}`, "context=c", "category=x"])], 413,
       "field 'files' is larger than 10000000 bytes"],
      ["ingress of a file without a name", "/api/v1/ingress",
       [...keyed(key), ...form([`files=@${noteFile};filename=`, "context=c", "category=x"])], 400,
       error("File name missing in metadata")],
      ["ingress without a key", "/api/v1/ingress", form(["content=three or more", "context=c", "category=x"]), 401,
       error("You have to be authenticated")],
    ];
    for (const [name, path, args, status, body] of cases) {
      const answer = await curl(`${base}${path}`, args);
      assert.equal(answer.status, status, `${program}: ${name}: ${answer.body}`);
      if (body !== null) assert.equal(answer.body, body, `${program}: ${name}`);
      assert.equal(answer.headers["set-cookie"], undefined, `${program}: ${name} sets no cookie`);
    }
    const foreign = await curl(`${base}/api/v1/ingress`,
                               [...keyed(key), "-H", "Origin: https://elsewhere.example",
                                ...form(["content=from another site", "context=c", "category=Notes"])]);
    assert.equal(foreign.status, 200, `${program}: a foreign Origin passes: ${foreign.body}`);
    assert.equal(foreign.headers["set-cookie"], undefined);
  }
});

test("a new key replaces the old one, which no longer authenticates", async () => {
  const { jar, key: first } = await accountWithKey(serverBase, "rotating@example.com");
  assert.equal((await curl(`${serverBase}/api/v1/categories`, keyed(first))).status, 200);
  const second = await issueKey(serverBase, jar);
  assert.notEqual(second, first);
  for (const base of [serverBase, mainBase]) {
    assert.equal((await curl(`${base}/api/v1/categories`, keyed(first))).status, 401);
    assert.equal((await curl(`${base}/api/v1/categories`, keyed(second))).status, 200);
  }
});

test("two users' ingress of the same file both succeed, each with a file of their own", async () => {
  const shared = join(scratch, "shared.txt");
  writeFileSync(shared, "the same bytes for two people");
  const one = await accountWithKey(serverBase, "same-file-1@example.com");
  const two = await accountWithKey(mainBase, "same-file-2@example.com");
  for (const [base, key] of [[serverBase, one.key], [mainBase, two.key]]) {
    const answer = await curl(`${base}/api/v1/ingress`, [...keyed(key), ...form([`files=@${shared}`, "context=c", "category=Shared"])]);
    assert.equal(answer.status, 200, answer.body);
  }
  const [owners] = await app.db.query("SELECT VALUE user_id FROM file WHERE file_name = 'shared.txt'");
  assert.equal(new Set(owners).size, 2);
});


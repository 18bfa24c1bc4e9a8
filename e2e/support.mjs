// Starts `main` on a free port against the in-process database (or a `dbhost serve` of its own)
// and the fake model service, and Chromium with a fresh profile (one browser context, shared by
// the tests). Page tests sign a user up with signUp.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.NODE_PATH ?? process.cwd(), "noop.js"));
const { chromium } = require("playwright-core");
const hosts = await import(new URL("../dbhost/test-support/hosts.mjs", import.meta.url));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function firstLine(child) {
  return new Promise((resolve, reject) => {
    let buffered = "";
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      const end = buffered.indexOf("\n");
      if (end >= 0) resolve(buffered.slice(0, end).trim());
    });
    child.once("exit", (code) => reject(new Error(`exited with ${code} before printing its address`)));
  });
}

async function waitUntilServing(base, main) {
  let exited = null;
  main.once("exit", (code) => (exited = code));
  for (let i = 0; i < 300; i++) {
    if (exited !== null) throw new Error(`main exited with ${exited}`);
    try {
      await fetch(`${base}/assets/manifest.json`);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error("main did not start serving");
}

// A program (`main` unless named) on a free port with this environment; resolves once it serves.
// output() gives what it has written to standard error, its log (passed on to ours as well).
async function launchMain(env, workDir, program = process.env.VELKA_MAIN) {
  const port = await freePort();
  const main = spawn(program, [], {
    cwd: workDir,
    stdio: ["ignore", "inherit", "pipe"],
    env: { ...process.env, ...env, HTTP_PORT: String(port) },
  });
  let written = "";
  main.stderr.on("data", (chunk) => {
    written += chunk;
    process.stderr.write(chunk);
  });
  const base = `http://127.0.0.1:${port}`;
  try {
    await waitUntilServing(base, main);
  } catch (error) {
    main.kill("SIGKILL");
    throw error;
  }
  return { base, stop: () => main.kill("SIGKILL"), output: () => written,
           running: () => main.exitCode === null && main.signalCode === null };
}

// A client of the `dbhost serve` database: query(text, vars) gives each statement's result.
async function openDatabase(port, namespace, database) {
  const socket = await hosts.SocketClient.open(port);
  await socket.result("signin", [hosts.CREDENTIALS]);
  await socket.result("use", [namespace, database]);
  return {
    async query(text, vars = {}) {
      const entries = await socket.result("query", [text, vars]);
      for (const entry of entries) if (entry.status !== "OK") throw new Error(`${text}: ${entry.result}`);
      return entries.map((entry) => entry.result);
    },
    close: () => socket.close(),
  };
}

// database: "memory" (a private engine per program) or "serve" (one `dbhost serve`, shared by
// every program started with startMain, and open to the test through `db`).
// modelArgs: arguments of the fake model service, such as ["--slow", "/embeddings=300"].
// program: the first program started (`main` unless named); startMain(program, env) starts another
// (`main` unless named), with these variables added to its environment.
// A "serve" app can stop its database (stopDatabase) and start it again on the same port and
// folder (startDatabase), which also connects `db` again.
// first: the first program's handle (output(), running()).
// browser: false starts no Chromium. browserArgs: further Chromium switches.
export async function startApp({ database = "memory", modelArgs = [], program, browser: withBrowser = true,
                                 browserArgs = [] } = {}) {
  const model = spawn(process.env.VELKA_FAKE_MODEL_SERVICE, modelArgs, { stdio: ["ignore", "pipe", "inherit"] });
  const modelUrl = await firstLine(model);
  const workDir = mkdtempSync(join(tmpdir(), "velka-e2e-"));
  const dataDir = join(workDir, "data");
  const env = {
    OPENAI_API_KEY: "test-key",
    OPENAI_BASE_URL: modelUrl,
    SURREALDB_ADDRESS: "memory",
    SURREALDB_USERNAME: "root",
    SURREALDB_PASSWORD: "root",
    SURREALDB_NAMESPACE: "velka",
    SURREALDB_DATABASE: "e2e",
    DATA_DIR: dataDir,
  };
  const profile = mkdtempSync(join(tmpdir(), "velka-chromium-"));
  const mains = [];
  let served = null;
  let db = null;
  let browser = null;
  const stopDatabase = async () => {
    db?.close();
    await served.stop();
  };
  const startDatabase = async () => {
    served = await hosts.startServe({ dataDir: join(workDir, "surrealdb"), bind: `127.0.0.1:${served.port}` });
    Object.assign(db, await openDatabase(served.port, env.SURREALDB_NAMESPACE, env.SURREALDB_DATABASE));
  };
  const stop = async () => {
    await browser?.close();
    for (const main of mains) main.stop();
    model.kill("SIGKILL");
    db?.close();
    await served?.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(workDir, { recursive: true, force: true });
  };
  const startMain = async (name, extraEnv = {}) => {
    const main = await launchMain({ ...env, ...extraEnv }, workDir, name);
    mains.push(main);
    return main;
  };
  try {
    if (database === "serve") {
      served = await hosts.startServe({ dataDir: join(workDir, "surrealdb") });
      Object.assign(env, { SURREALDB_ADDRESS: `ws://127.0.0.1:${served.port}`, SURREALDB_USERNAME: hosts.CREDENTIALS.user,
                           SURREALDB_PASSWORD: hosts.CREDENTIALS.pass });
    }
    const first = await startMain(program);
    const { base } = first;
    if (served) db = await openDatabase(served.port, env.SURREALDB_NAMESPACE, env.SURREALDB_DATABASE);
    // A fresh profile: launchPersistentContext passes it as --user-data-dir.
    const app = { base, first, browser, db, dataDir, startMain, stopDatabase, startDatabase, stop };
    if (!withBrowser) return app;
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", ...browserArgs];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args });
    return { ...app, browser };
  } catch (error) {
    await stop();
    throw error;
  }
}

// Signs a new account up through the sign-up page (the first account becomes administrator);
// resolves once the browser has followed the redirect to "/".
export async function signUp(page, base, { email, password = "Secret123" }) {
  await page.goto(`${base}/signup`, { waitUntil: "load" });
  await page.fill('input[name="email"]', email);
  await page.fill('input[name="password"]', password);
  await Promise.all([
    page.waitForURL((url) => url.pathname === "/", { waitUntil: "load" }),
    page.click("#submit-btn"),
  ]);
}

// An entity of the user with one chunk, stored through `db` (a "serve" app's), so that retrieval
// finds it and the fake model cites it; its id.
export async function storeEntity(db, email, name) {
  const [ids] = await db.query("SELECT VALUE record::id(id) FROM user WHERE email = $email;", { email });
  const userId = ids[0];
  const id = randomUUID();
  const embedding = Array.from({ length: 1536 }, (_, i) => (i % 7) / 10 + 0.01);
  const source = `source-${id}`;
  await db.query(
    "CREATE type::thing('knowledge_entity', $id) CONTENT { created_at: time::now(), updated_at: time::now(), " +
      "source_id: $source, name: $name, description: $description, entity_type: 'Idea', embedding: $embedding, " +
      "user_id: $user_id };" +
      "CREATE type::thing('text_chunk', rand::uuid::v4()) CONTENT { created_at: time::now(), updated_at: time::now(), " +
      "source_id: $source, chunk: $description, embedding: $embedding, user_id: $user_id };",
    { id, source, name, description: `Notes about ${name}`, embedding, user_id: userId },
  );
  return id;
}

// Sends a question from the chat page's input.
export async function askInChat(page, question) {
  await page.fill("#chat-input", question);
  await page.press("#chat-input", "Enter");
}

// Runs body(); when it fails, keeps a full-page screenshot of the page as screenshots/<name>.png
// in the working directory (the build's e2e folder) and passes the failure on.
export async function withScreenshotOnFailure(page, name, body) {
  try {
    return await body();
  } catch (error) {
    const file = join(process.cwd(), "screenshots", `${name.replace(/[^\w.-]+/g, "_")}.png`);
    mkdirSync(dirname(file), { recursive: true });
    await page.screenshot({ path: file, fullPage: true, timeout: 5000 }).then(
      () => console.error(`screenshot kept: ${file}`),
      (failure) => console.error(`no screenshot: ${failure.message}`),
    );
    throw error;
  }
}

// A new page of the app's browser with this time-out for each step; the page's script errors
// are collected in `failures`.
export async function openPage(app, timeout) {
  const page = await app.browser.newPage();
  page.setDefaultTimeout(timeout);
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  return { page, failures };
}

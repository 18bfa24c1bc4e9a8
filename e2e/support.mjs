// Starts `main` on a free port against the in-process database and the fake model service, and
// Chromium with a fresh profile (one browser context, shared by the tests).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(join(process.env.NODE_PATH ?? process.cwd(), "noop.js"));
const { chromium } = require("playwright-core");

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

export async function startApp() {
  const model = spawn(process.env.VELKA_FAKE_MODEL_SERVICE, [], { stdio: ["ignore", "pipe", "inherit"] });
  const modelUrl = await firstLine(model);
  const port = await freePort();
  const workDir = mkdtempSync(join(tmpdir(), "velka-e2e-"));
  const main = spawn(process.env.VELKA_MAIN, [], {
    cwd: workDir,
    stdio: ["ignore", "inherit", "inherit"],
    env: {
      ...process.env,
      OPENAI_API_KEY: "test-key",
      OPENAI_BASE_URL: modelUrl,
      SURREALDB_ADDRESS: "memory",
      SURREALDB_USERNAME: "root",
      SURREALDB_PASSWORD: "root",
      SURREALDB_NAMESPACE: "velka",
      SURREALDB_DATABASE: "e2e",
      HTTP_PORT: String(port),
      DATA_DIR: join(workDir, "data"),
    },
  });
  const base = `http://127.0.0.1:${port}`;
  const profile = mkdtempSync(join(tmpdir(), "velka-chromium-"));
  let browser = null;
  const stop = async () => {
    await browser?.close();
    main.kill("SIGKILL");
    model.kill("SIGKILL");
    rmSync(profile, { recursive: true, force: true });
    rmSync(workDir, { recursive: true, force: true });
  };
  try {
    await waitUntilServing(base, main);
    // A fresh profile: launchPersistentContext passes it as --user-data-dir.
    const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync"];
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    browser = await chromium.launchPersistentContext(profile, { executablePath: "/usr/bin/chromium", headless: true, args });
  } catch (error) {
    await stop();
    throw error;
  }
  return { base, browser, stop };
}

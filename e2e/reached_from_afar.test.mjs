// Velka as a self-hoster reaches it: through a reverse proxy that rewrites Host to its upstream
// address (as nginx's plain proxy_pass does), and over plain http from another machine, whose
// name Chromium here resolves to the loopback address by a resolver rule.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer, request } from "node:http";

import { openPage, signUp, startApp, withScreenshotOnFailure } from "./support.mjs";

const farName = "velka.test";
let app;
let upstream;
const servers = [];

// A loopback HTTP server on a free port; resolves with its port.
function listen(handler) {
  const server = createServer(handler);
  servers.push(server);
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

// A reverse proxy to Velka that sends the upstream address as Host and the browser's own host in
// X-Forwarded-Host; `proto` is what it says in X-Forwarded-Proto.
function startProxy({ proto = "http" } = {}) {
  return listen((incoming, outgoing) => {
    const headers = { ...incoming.headers, host: upstream.host, "x-forwarded-host": incoming.headers.host,
                      "x-forwarded-proto": proto };
    const forwarded = request({ host: "127.0.0.1", port: upstream.port, method: incoming.method, path: incoming.url, headers },
                              (answer) => {
                                outgoing.writeHead(answer.statusCode, answer.rawHeaders);
                                answer.pipe(outgoing);
                              });
    forwarded.on("error", () => outgoing.destroy());
    incoming.pipe(forwarded);
  });
}

before(async () => {
  app = await startApp({ browserArgs: [`--host-resolver-rules=MAP ${farName} 127.0.0.1`] });
  const url = new URL(app.base);
  upstream = { host: url.host, port: Number(url.port) };
});
after(async () => {
  await app?.stop();
  for (const server of servers) server.close();
});

test("behind a proxy that rewrites Host, sign-up, sign-in and a form post work; a foreign origin is refused", async () => {
  const proxyPort = await startProxy();
  const front = `http://127.0.0.1:${proxyPort}`;
  const { page, failures } = await openPage(app, 20000);
  await withScreenshotOnFailure(page, "proxy-forms", async () => {
    await signUp(page, front, { email: "proxied@example.com" });
    await page.goto(`${front}/signout`, { waitUntil: "load" });
    await page.goto(`${front}/signin`, { waitUntil: "load" });
    await page.fill('input[name="email"]', "proxied@example.com");
    await page.fill('input[name="password"]', "Secret123");
    await Promise.all([page.waitForURL((url) => url.pathname === "/", { waitUntil: "load" }), page.click("#submit-btn")]);

    await page.goto(`${front}/scratchpad`, { waitUntil: "load" });
    await page.fill('input[name="title"] >> nth=0', "Written through the proxy");
    const [created] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith("/scratchpad") && r.request().method() === "POST"),
      page.locator('form[hx-post="/scratchpad"] button[type="submit"]').first().click(),
    ]);
    assert.equal(created.status(), 200);
    await page.getByText("Written through the proxy").first().waitFor();

    // Another site's page that posts a form to Velka through the same proxy.
    const foreignPort = await listen((_, answer) => {
      answer.writeHead(200, { "content-type": "text/html" });
      answer.end(`<form method="post" action="${front}/signin"><input name="email" value="a@b.c">` +
                 `<input name="password" value="x"></form><script>document.forms[0].submit()</script>`);
    });
    const [refused] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${front}/signin` && r.request().method() === "POST"),
      page.goto(`http://localhost:${foreignPort}/`),
    ]);
    assert.equal(refused.status(), 403);
    assert.equal(await refused.text(), "Cross-origin request refused");
  });
  assert.deepEqual(failures, []);
  await page.close();
});

test("over plain http at another host, the sign-in and sign-up pages say the sign-in will not be kept", async () => {
  const { port } = upstream;
  const { page } = await openPage(app, 20000);
  await withScreenshotOnFailure(page, "plain-http-notice", async () => {
    for (const path of ["/signin", "/signup"]) {
      await page.goto(`http://${farName}:${port}${path}`, { waitUntil: "load" });
      const notice = page.locator("#insecure-notice");
      await notice.waitFor();
      const text = await notice.textContent();
      assert.match(text, /will not keep your sign-in/, path);
      assert.match(text, new RegExp(`plain http at ${farName.replace(".", "\\.")}:${port}`), path);
      assert.match(text, /reverse proxy that serves https/, path);
      assert.match(text, new RegExp(`http://localhost:${port}`), path);
    }

    // What the notice warns of: the account is made, but the browser lands back on the sign-in page.
    await page.goto(`http://${farName}:${port}/signup`, { waitUntil: "load" });
    await page.fill('input[name="email"]', "far@example.com");
    await page.fill('input[name="password"]', "Secret123");
    await Promise.all([page.waitForURL((url) => url.pathname === "/signin", { waitUntil: "load" }),
                       page.click("#submit-btn")]);

    // Where the browser keeps the cookie, nothing is said: loopback, and https at a proxy.
    await page.goto(`${app.base}/signin`, { waitUntil: "load" });
    assert.equal(await page.locator("#insecure-notice").count(), 0);
    const httpsFront = await startProxy({ proto: "https" });
    await page.goto(`http://${farName}:${httpsFront}/signup`, { waitUntil: "load" });
    assert.equal(await page.locator("#insecure-notice").count(), 0);
  });
  await page.close();
});

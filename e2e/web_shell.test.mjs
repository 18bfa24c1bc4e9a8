// The web shell in a real browser: the error page with its assets, the theme switch, the sign-in
// guard and error toasts for htmx requests.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { startApp } from "./support.mjs";

let app;
before(async () => {
  app = await startApp();
});
after(async () => {
  await app?.stop();
});

async function newPage() {
  const page = await app.browser.newPage();
  const failures = [];
  page.on("pageerror", (error) => failures.push(error.message));
  return { page, failures };
}

test("the error page of an unknown path loads with its stylesheet, scripts, typeface and icons", async () => {
  const { page, failures } = await newPage();
  const assets = new Map();
  page.on("response", (response) => {
    const path = new URL(response.url()).pathname;
    if (path.startsWith("/assets/")) assets.set(path, response.status());
  });
  const response = await page.goto(`${app.base}/no/such/page`, { waitUntil: "load" });
  assert.equal(response.status(), 404);
  await page.evaluate(() => document.fonts.ready);

  for (const path of ["/assets/style.css", "/assets/htmx.min.js", "/assets/theme-toggle.js", "/assets/toast.js",
                      "/assets/htmx-head-ext.js", "/assets/marked.min.js", "/assets/fonts/Satoshi-Variable.woff2"]) {
    assert.equal(assets.get(path), 200, `${path} loaded`);
  }
  assert.match(await page.textContent("main"), /404[\s\S]*Page Not Found/);
  const styled = await page.evaluate(() => ({
    font: getComputedStyle(document.body).fontFamily,
    satoshi: document.fonts.check("16px Satoshi"),
    htmx: typeof window.htmx,
  }));
  assert.match(styled.font, /Satoshi/);
  assert.equal(styled.satoshi, true);
  assert.equal(styled.htmx, "object");

  const icons = await page.evaluate(async () => {
    const out = {};
    for (const link of document.querySelectorAll('link[rel~="icon"], link[rel="apple-touch-icon"]')) {
      const answer = await fetch(link.href);
      out[new URL(link.href).pathname] = [answer.status, answer.headers.get("content-type")];
    }
    return out;
  });
  assert.deepEqual(icons["/assets/icon/favicon.ico"]?.[0], 200);
  assert.deepEqual(icons["/assets/icon/apple-touch-icon.png"], [200, "image/png"]);
  assert.equal(await page.locator(".theme-switch svg.theme-sun").count(), 1);
  assert.deepEqual(failures, []);
  await page.close();
});

test("the theme switch works and survives a reload", async () => {
  const { page } = await newPage();
  await page.goto(`${app.base}/nowhere`, { waitUntil: "load" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.locator(".theme-switch").click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");

  await page.reload({ waitUntil: "load" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  assert.equal(await page.locator(".theme-controller").isChecked(), true);

  await page.locator(".theme-switch").click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.close();
});

test("a protected page redirects to /signin", async () => {
  const { page } = await newPage();
  const redirects = [];
  page.on("response", (response) => {
    if (response.status() === 303) redirects.push([new URL(response.url()).pathname, response.headers().location]);
  });
  await page.goto(`${app.base}/knowledge`, { waitUntil: "load" });
  assert.equal(new URL(page.url()).pathname, "/signin");
  assert.deepEqual(redirects, [["/knowledge", "/signin"]]);
  await page.close();
});

test("an htmx request to a failing route shows an error toast", async () => {
  const { page } = await newPage();
  await page.goto(`${app.base}/nowhere`, { waitUntil: "load" });
  await page.waitForFunction(() => typeof window.htmx === "object" && typeof window.show_toast === "function");
  const before = await page.textContent("main");
  await page.evaluate(() => window.htmx.ajax("GET", "/no/such/page", { target: "main", swap: "innerHTML" }));
  const toast = page.locator("#toast-container .toast-alert.alert-error");
  await toast.waitFor({ state: "visible" });
  assert.equal(await toast.locator(".toast-alert-title").textContent(), "Page Not Found");
  assert.match(await toast.textContent(), /doesn't exist or was removed/);
  assert.equal(await page.textContent("main"), before);  // a toast, not a swapped page
  await page.close();
});

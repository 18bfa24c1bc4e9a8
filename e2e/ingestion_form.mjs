// The dashboard's ingestion form, driven as a user does: open it with "Add Content", fill it in,
// submit it. Resolves with the answer's status once the dialog has closed (unless `closes` is
// false: a refused or incomplete submission keeps the dialog open).
export async function submitIngressForm(page, { content = "", category, files = [], closes = true }) {
  await page.click("button:has-text('Add Content')");
  await page.waitForSelector("#body_modal[open] textarea[name=content]");
  await page.fill("#body_modal textarea[name=content]", content);
  await page.fill("#body_modal input[name=category]", category);
  if (files.length) await page.setInputFiles("#body_modal input[name=files]", files);
  const answer = page.waitForResponse((r) => r.url().endsWith("/ingress-form") && r.request().method() === "POST");
  await page.click("#body_modal button:has-text('Add Content')");
  const status = (await answer).status();
  if (closes) await page.waitForSelector("#body_modal[open]", { state: "detached" });
  return status;
}

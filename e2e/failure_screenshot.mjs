// A test body that leaves a screenshot of its page behind when it fails, in the directory the
// test runs in (build/e2e under CTest), named after the test.
import { join } from "node:path";

export function withScreenshot(pageOf, body) {
  return async (t) => {
    try {
      await body(t);
    } catch (error) {
      const page = pageOf();
      if (page && !page.isClosed()) {
        const file = join(process.cwd(), `failure-${t.name.replace(/[^A-Za-z0-9]+/g, "-").slice(0, 80)}.png`);
        try {
          await page.screenshot({ path: file, fullPage: true, timeout: 5000 });
          console.error(`screenshot of the failed test: ${file}`);
        } catch {
          // The failure itself is what the run reports.
        }
      }
      throw error;
    }
  };
}

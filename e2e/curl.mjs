// curl over real sockets, for the programs' API and pages: requests keep their headers in files
// of the scratch folder given.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { join } from "node:path";
import { readFileSync, rmSync } from "node:fs";
import { promisify } from "node:util";

const run = promisify(execFile);

export const form = (fields) => fields.flatMap((field) => ["-F", field]);
export const keyed = (key) => ["-H", `X-API-Key: ${key}`];

export function curlIn(scratch) {
  // One curl request: status, headers (lower-case names) and body. args are curl's own.
  async function curl(url, args = []) {
    const headerFile = join(scratch, `headers-${process.hrtime.bigint()}`);
    const { stdout } = await run("curl", ["-sS", "--max-time", "20", "-D", headerFile, "-o", "-", ...args, url],
                                 { maxBuffer: 64 * 1024 * 1024 });
    // An upload over the limit meets "100 Continue" first: the last block of headers is the answer.
    const blocks = readFileSync(headerFile, "utf8").trimEnd().split("\r\n\r\n");
    const lines = blocks[blocks.length - 1].split("\r\n");
    rmSync(headerFile);
    const status = Number(lines[0].split(" ")[1]);
    const headers = {};
    for (const line of lines.slice(1)) {
      const colon = line.indexOf(":");
      if (colon > 0) headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
    }
    return { status, headers, body: stdout };
  }

  async function issueKey(base, jar) {
    const issued = await curl(`${base}/set-api-key`, ["-c", jar, "-b", jar, "-X", "POST", "-H", "HX-Request: true"]);
    assert.equal(issued.status, 200, issued.body);
    const key = issued.body.match(/value="([a-z]{2}_[0-9a-f]{32})"/)?.[1];
    assert.ok(key, `no key in ${issued.body}`);
    return key;
  }

  // Signs an account up with curl and issues its API key through the account page's action.
  async function accountWithKey(base, email) {
    const jar = join(scratch, `${email}.jar`);
    const signup = await curl(`${base}/signup`, ["-c", jar, "-b", jar, "--data-urlencode", `email=${email}`,
                                                 "--data-urlencode", "password=Secret123", "--data-urlencode", "timezone=UTC"]);
    assert.ok(signup.status < 400, `sign-up of ${email}: ${signup.status} ${signup.body}`);
    return { jar, key: await issueKey(base, jar) };
  }

  return { curl, issueKey, accountWithKey };
}

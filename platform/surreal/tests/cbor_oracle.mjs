// Encodes JavaScript values with @surrealdb/cbor, the official codec, and re-encodes bytes after
// decoding them with it. Input on stdin: [{expr, ours}] where expr is a JavaScript expression
// (Tagged in scope) and ours is the hex of our encoding. Output: [{theirs, reread}] in hex.
import { readFileSync } from "node:fs";
import { decode, encode, Tagged } from "@surrealdb/cbor";

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const cases = JSON.parse(readFileSync(0, "utf8"));
const out = cases.map(({ expr, ours }) => {
    const value = new Function("Tagged", `return (${expr});`)(Tagged);
    return { theirs: hex(encode(value)), reread: hex(encode(decode(Buffer.from(ours, "hex")))) };
});
process.stdout.write(JSON.stringify(out));

// Tokenises the batches our tokenising benchmark wrote (bench/ort_bench.cpp) with the reference
// implementation, the Hugging Face tokenizers binding, on the same tokenizer.json: each (query,
// document) pair, as reranking makes them, on one worker thread (scripts/bench runs it with
// UV_THREADPOOL_SIZE=1 and the library's own parallelism off). The binding takes pairs one at a
// time; the 64 of a batch are handed over together, so it never waits for the next. Warms up,
// then measures for half a second, as a round of ours does. Prints {"bytes_per_second": …}, bytes
// of document text as ours counts them.
import { readFileSync } from "node:fs";
import { Tokenizer } from "tokenizers";

import { rate } from "./rate.mjs";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const tokenizer = Tokenizer.fromFile(input.tokenizer);
const batches = input.batches.map((b) => ({ ...b, bytes: b.documents.reduce((n, d) => n + Buffer.byteLength(d), 0) }));

let next = 0;
async function run() {
    const batch = batches[next++ % batches.length];
    const encoded = await Promise.all(batch.documents.map((d) => tokenizer.encode(batch.query, d)));
    return [batch.bytes, encoded[0].getLength()];
}

await rate(run, 300);
const measured = await rate(run, 500);
process.stdout.write(JSON.stringify({ bytes_per_second: measured.per_second, sink: measured.sink }) + "\n");

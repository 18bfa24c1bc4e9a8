// Runs the tiny reranker with onnxruntime-node on the token ids of the batches our reranking
// benchmark wrote, in the same order and with the same session settings (one intra-op thread,
// sequential, every graph optimisation). Warms up, then measures for half a second, as one round
// of ours does. Prints {"pairs_per_second": …}.
import { readFileSync } from "node:fs";
import ort from "onnxruntime-node";

import { rate } from "./rate.mjs";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const warm_up_ms = 300;
const minimum_ms = 500;
const session = await ort.InferenceSession.create(input.model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: "sequential",
    graphOptimizationLevel: "all",
});
const batches = input.batches.map((b) => ({
    rows: b.rows,
    shape: [b.rows, b.columns],
    ids: BigInt64Array.from(b.ids, BigInt),
    mask: BigInt64Array.from(b.attention_mask, BigInt),
}));

// Each run builds its tensors from the ids, as a caller would for every request.
let next = 0;
async function run() {
    const batch = batches[next++ % batches.length];
    const feeds = {
        input_ids: new ort.Tensor("int64", batch.ids.slice(), batch.shape),
        attention_mask: new ort.Tensor("int64", batch.mask.slice(), batch.shape),
    };
    const out = await session.run(feeds);
    return [batch.rows, out.logits.data[0]];
}

await rate(run, warm_up_ms);
const measured = await rate(run, minimum_ms);
process.stdout.write(JSON.stringify({ pairs_per_second: measured.per_second, sink: measured.sink }) + "\n");

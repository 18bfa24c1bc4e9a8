// Runs the tiny reranker with onnxruntime-node on the token ids our reranking benchmark wrote,
// with the same session settings (one intra-op thread, sequential). Prints {"pairs_per_second": …}.
import { readFileSync } from "node:fs";
import ort from "onnxruntime-node";

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const minimum_ms = 2000;
const session = await ort.InferenceSession.create(input.model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: "sequential",
    graphOptimizationLevel: "all",
});
const shape = [input.rows, input.columns];
const ids = BigInt64Array.from(input.ids, BigInt);
const mask = BigInt64Array.from(input.attention_mask, BigInt);

// Each run builds its tensors from the ids, as a caller would for every request.
async function run() {
    const feeds = {
        input_ids: new ort.Tensor("int64", ids.slice(), shape),
        attention_mask: new ort.Tensor("int64", mask.slice(), shape),
    };
    const out = await session.run(feeds);
    return out.logits.data[0];
}

for (let i = 0; i < 10; ++i) await run();
let runs = 0;
let sink = 0;
const start = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < minimum_ms) {
    sink += await run();
    ++runs;
    elapsed = Number(process.hrtime.bigint() - start) / 1e6;
}
process.stdout.write(JSON.stringify({ pairs_per_second: (runs * input.rows * 1000) / elapsed, sink: sink !== 0 }) + "\n");

// Prints our figures beside the official JavaScript ones, with the ratio, from the results
// scripts/bench collected in the folder given: Google Benchmark JSON for ours, one JSON line
// per JavaScript script for theirs. A comparison whose results are missing is left out. Each
// figure, and those of the other Google Benchmark counters with a goal, is also a BENCH-ROW line
// for the closing table (see bench/README.md).
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

const folder = process.argv[2];
const read = (name) => (existsSync(join(folder, name)) ? JSON.parse(readFileSync(join(folder, name), "utf8")) : null);
const benchmark = (results, prefix) =>
    results?.benchmarks.find((b) => b.name.startsWith(prefix) && b.run_type !== "aggregate" && !b.error_occurred);
const ms = (b) => (b.time_unit === "ms" ? b.real_time : b.real_time / { ns: 1e6, us: 1e3, s: 1e-3 }[b.time_unit]);
const fixed = (x, digits = 2) => x.toFixed(digits);
const line = (what, ours, theirs, ratio) => console.log(`${what.padEnd(44)} ${ours.padStart(12)} ${theirs.padStart(12)} ${ratio.padStart(8)}`);
const rows = [];
const benchRow = (...fields) => rows.push(`BENCH-ROW\t${fields.map((f) => (f === "" ? "-" : f)).join("\t")}`);
const row = (what, ours, theirs, ratio, reference, goal = "", met = "") => {
    line(what, ours, theirs, ratio);
    benchRow(reference ? `${what} (reference ${reference})` : what, ours, theirs, ratio, goal, met);
};

line("", "ours", "theirs", "ratio");
const cbor = read("cbor_bench.json");
const cbor_js = read("cbor_js.json");
if (cbor && cbor_js) {
    // ratio: how many times faster ours is
    for (const [what, name, theirs] of [
        ["CBOR decode, ms (ours with freeing)", "decode_query_answer/", cbor_js.decode_ms],
        ["CBOR decode, ms (ours without freeing)", "decode_query_answer_unfreed", cbor_js.decode_ms],
        ["CBOR encode, ms", "encode_query_answer", cbor_js.encode_ms],
    ]) {
        const ours = benchmark(cbor, name) ?? benchmark(cbor, name.replace(/\/$/, ""));
        if (ours) row(what, fixed(ms(ours)), fixed(theirs), `${fixed(theirs / ms(ours), 1)}x`, "@surrealdb/cbor");
    }
}
const rpc = read("surreal_rpc_bench.json");
const rpc_js = read("surreal_rpc_js.json");
if (rpc && rpc_js) {
    for (const ours of rpc.benchmarks.filter((b) => b.name.startsWith("select_by_id_64_concurrent/threads:") && !b.error_occurred)) {
        const threads = /threads:(\d+)/.exec(ours.name)?.[1] ?? "?";
        // qps ratio: ours over theirs (higher is better); p99 ratio: theirs over ours (higher is better)
        row(`RPC select, queries/s (ours on ${threads} thread(s))`, fixed(ours.qps, 0), fixed(rpc_js.qps, 0), `${fixed(ours.qps / rpc_js.qps)}x`, "JavaScript SDK");
        row(`RPC select, p99 ms (ours on ${threads} thread(s))`, fixed(ours.p99_ms), fixed(rpc_js.p99_ms), `${fixed(rpc_js.p99_ms / ours.p99_ms)}x`, "JavaScript SDK");
    }
}
if (rpc) {
    // Sharing the client among threads must not cost throughput: ours on 4 threads against ours on
    // 1, the two taking turns round after round; the ratio is the median of the rounds' own. On
    // the database (the goal) and, for the client's own ceiling, on a peer that answers at once.
    for (const [where, name, goal] of [
        ["database", "select_by_id_64_concurrent_1_and_4_threads_in_turns/database", 1.0],
        ["peer answering at once", "select_by_id_64_concurrent_1_and_4_threads_in_turns/instant_peer", null],
    ]) {
        const turns = benchmark(rpc, name);
        if (!turns) continue;
        row(`RPC select, queries/s (ours, 4 threads vs 1, ${where}, median of ${turns.rounds} rounds)`,
            fixed(turns.qps_4_threads, 0), fixed(turns.qps_1_thread, 0), `${fixed(turns.ratio)}x`, "",
            goal === null ? "" : `>= ${fixed(goal)}x`, goal === null ? "" : turns.ratio >= goal ? "met" : "MISSED");
    }
}
// The reranking rounds: ours and onnxruntime-node took turns (scripts/bench). Each figure is the
// median of the rounds, and the ratio the median of the rounds' own ratios, so that a round run
// while the machine was busier counts once.
const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ort_rounds = [];
for (let round = 1; read(`ort_bench.${round}.json`) && read(`ort_js.${round}.json`); ++round)
    ort_rounds.push({ ours: read(`ort_bench.${round}.json`), theirs: read(`ort_js.${round}.json`).pairs_per_second });
if (ort_rounds.length > 0) {
    // Theirs always starts from token ids; ours once from the texts, once from the same ids. On
    // the tiny model tokenising dominates, so the ratios carry no goal (tokenising has its own,
    // against the reference tokenizer, below).
    for (const [what, name] of [
        ["Reranking, pairs/s (ours from the texts)", "rerank_pairs"],
        ["Reranking, pairs/s (ours from token ids)", "run_encoded_pairs"],
    ]) {
        const rounds = ort_rounds
            .map((r) => ({ ours: benchmark(r.ours, name)?.pairs_per_second, theirs: r.theirs }))
            .filter((r) => r.ours !== undefined);
        if (rounds.length === 0) continue;
        const ratios = rounds.map((r) => r.ours / r.theirs);
        const ratio = median(ratios);
        const label = `${what}, median of ${rounds.length}`;
        row(label, fixed(median(rounds.map((r) => r.ours)), 0), fixed(median(rounds.map((r) => r.theirs)), 0),
            `${fixed(ratio)}x`, "onnxruntime-node");
        console.log(`  rounds' ratios: ${ratios.map((x) => fixed(x)).join(" ")}`);
    }
    // What tokenising alone takes, the share of "from the texts" the reference does not do.
    const tokenising = ort_rounds.map((r) => benchmark(r.ours, "tokenise_pairs")?.bytes_per_second).filter((x) => x !== undefined);
    if (tokenising.length > 0)
        benchRow(`Reranking, tokenising documents, MB/s (ours, tiny vocabulary), median of ${tokenising.length}`,
                 fixed(median(tokenising) / 1e6, 1), "", "", "", "");
}
// Tokenising the same pairs on a realistic vocabulary: ours against the reference tokenizer, in
// the same rounds.
const tokenizer_rounds = [];
for (let round = 1; read(`ort_bench.${round}.json`) && read(`tokenizers_js.${round}.json`); ++round) {
    const ours = benchmark(read(`ort_bench.${round}.json`), "tokenise_pairs_realistic_vocabulary")?.bytes_per_second;
    if (ours !== undefined) tokenizer_rounds.push({ ours, theirs: read(`tokenizers_js.${round}.json`).bytes_per_second });
}
if (tokenizer_rounds.length > 0) {
    const goal = 1.0;
    const ratio = median(tokenizer_rounds.map((r) => r.ours / r.theirs));
    row(`Tokenising pairs, 45k-piece Unigram, MB/s, median of ${tokenizer_rounds.length}`,
        fixed(median(tokenizer_rounds.map((r) => r.ours)) / 1e6, 1), fixed(median(tokenizer_rounds.map((r) => r.theirs)) / 1e6, 1),
        `${fixed(ratio)}x`, "tokenizers", `>= ${fixed(goal, 1)}x`, ratio >= goal ? "met" : "MISSED");
}
console.log("ratio: how many times ours is better (faster, more queries, lower p99)");

// Counters of our own benchmarks that carry a goal, or stand alone.
const parserRuns = read("json_stream_parser_bench.json");
const parser = benchmark(parserRuns, "");
if (parser && parser["MB/s"] !== undefined) {
    const rate = parser["MB/s"];
    benchRow("JSON stream parser, 100 KB answer one character at a time, MB/s", fixed(rate, 1), "", "", ">= 100 MB/s", rate >= 100 ? "met" : "MISSED");
}
const adversarial = benchmark(parserRuns, "push_char_on_adversarial_answer");
if (adversarial && adversarial["MB/s"] !== undefined) {
    const rate = adversarial["MB/s"];
    benchRow("JSON stream parser, 40,000-character key then 40,000 refused characters, MB/s", fixed(rate, 1), "", "", "", "");
}
const capture = benchmark(read("web_capture_bench.json"), "");
if (capture && capture.capture_p50_ms !== undefined) {
    benchRow("web capture end to end, p50 ms", fixed(capture.capture_p50_ms), "", "", "", "");
    benchRow("web capture, share of browser start-up", fixed(capture.startup_share), "", "", "", "");
}
// Each knowledge or search page against the raw queries it makes, median against median.
const pages = read("knowledge_pages_bench.json");
for (const [what, page, raw] of [
    ["GET /knowledge", "BM_KnowledgePage/", "BM_KnowledgePageRawQueries/"],
    ["GET /knowledge/graph.json", "BM_KnowledgeGraphJson/", "BM_KnowledgeGraphRawQueries/"],
    ["GET /search", "BM_SearchPage/", "BM_SearchRawQueries/"],
]) {
    const ours = benchmark(pages, page), theirs = benchmark(pages, raw);
    if (!ours || !theirs || ours.p50_ms === undefined || theirs.p50_ms === undefined) continue;
    const ratio = ours.p50_ms / theirs.p50_ms;
    benchRow(`${what}, p50 ms (reference its raw queries)`, fixed(ours.p50_ms), fixed(theirs.p50_ms), `${fixed(ratio)}x`,
             "<= 1.3x", ratio <= 1.3 ? "met" : "MISSED");
}
for (const r of rows) console.log(r);

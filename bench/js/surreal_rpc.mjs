// The JavaScript side of the RPC benchmark: the official SDK (`surrealdb`) running what
// surreal_rpc_bench.cpp runs, 64 workers each selecting records by id back to back over one
// connection, against the server and records in VELKA_BENCH_SURREAL. Prints one JSON line.
import { Surreal } from "surrealdb";
import WebSocket from "ws";

const workers = 64;
const queries_per_worker = 300;
const warmup_per_worker = 20;
const rounds = 3;
const records = 1000;
const table = "bench_item";
const select = "SELECT * FROM type::thing($tb, $id)";

const address = process.env.VELKA_BENCH_SURREAL;
if (!address) throw new Error("VELKA_BENCH_SURREAL is not set (scripts/bench starts a server and sets it)");

// Node 20 has no global WebSocket; ws is the implementation the SDK documents for Node.
const db = new Surreal({ websocketImpl: WebSocket });
// Signed in before selecting: the server takes nothing but signin, ping and version before it.
await db.connect(`${address}/rpc`);
await db.signin({ username: process.env.SURREALDB_USERNAME, password: process.env.SURREALDB_PASSWORD });
await db.use({ namespace: "velka_bench", database: "rpc" });

let failures = 0;
async function select_loop(worker, queries, latencies) {
    for (let i = 0; i < queries; ++i) {
        const started = process.hrtime.bigint();
        const [rows] = await db.query(select, { tb: table, id: (worker * queries + i) % records });
        latencies.push(Number(process.hrtime.bigint() - started) / 1e6);
        if (!Array.isArray(rows) || rows.length !== 1) ++failures;
    }
}

async function run_workers(queries, latencies) {
    const loops = [];
    for (let w = 0; w < workers; ++w) loops.push(select_loop(w, queries, latencies));
    await Promise.all(loops);
}

await run_workers(warmup_per_worker, []);
failures = 0;
const latencies = [];
let seconds = 0;
for (let r = 0; r < rounds; ++r) {
    const started = process.hrtime.bigint();
    await run_workers(queries_per_worker, latencies);
    seconds += Number(process.hrtime.bigint() - started) / 1e9;
}
await db.close();
if (failures > 0) throw new Error(`${failures} queries did not find their record`);

latencies.sort((a, b) => a - b);
const percentile = (p) => latencies[Math.min(latencies.length - 1, Math.round(p * (latencies.length - 1)))];
process.stdout.write(JSON.stringify({
    qps: latencies.length / seconds,
    p50_ms: percentile(0.5),
    p99_ms: percentile(0.99),
    queries: latencies.length,
}) + "\n");

// Decodes and encodes the bytes our CBOR benchmark wrote, with @surrealdb/cbor, the official
// codec. Prints {"decode_ms": …, "encode_ms": …, …}, the mean time of one pass.
import { readFileSync } from "node:fs";
import { decode, encode } from "@surrealdb/cbor";

const bytes = new Uint8Array(readFileSync(process.argv[2]));
const minimum_ms = 2000;

// Runs fn until it has taken at least minimum_ms after a warm-up, and gives its mean.
function mean_ms(fn) {
    for (let i = 0; i < 3; ++i) fn();
    let runs = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < minimum_ms) {
        fn();
        ++runs;
        elapsed = Number(process.hrtime.bigint() - start) / 1e6;
    }
    return elapsed / runs;
}

const value = decode(bytes);
// Floats may come out shorter (it writes the narrowest exact width), so sizes can differ.
const encoded_bytes = encode(value).length;
let sink = 0;
const decode_ms = mean_ms(() => { sink += decode(bytes) ? 1 : 0; });
const encode_ms = mean_ms(() => { sink += encode(value).length; });
process.stdout.write(JSON.stringify({ decode_ms, encode_ms, bytes: bytes.length, encoded_bytes, sink: sink > 0 }) + "\n");

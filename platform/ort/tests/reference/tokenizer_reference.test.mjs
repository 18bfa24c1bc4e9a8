// Our tokenizer against the reference implementation (the Hugging Face tokenizers binding for
// Node) on the tiny reranker's tokenizer.json and on a Unigram model of realistic size: the same
// ids, type ids and attention masks for every text alone and for every batch of pairs.
// Environment: VELKA_TOKENIZER_ENCODE (our encoder program) and VELKA_TOKENIZER_FILES (the
// tokenizer.json files, separated by ":").
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { Tokenizer } from "tokenizers";

import { corpus } from "./tokenizer_corpus.mjs";

const encoder = process.env.VELKA_TOKENIZER_ENCODE;
const files = (process.env.VELKA_TOKENIZER_FILES ?? "").split(":").filter(Boolean);

function ours(file, texts, batches) {
    const run = spawnSync(encoder, [], {
        input: JSON.stringify({ tokenizer: file, texts, batches }),
        maxBuffer: 1 << 30,
        encoding: "utf8",
    });
    assert.equal(run.status, 0, `our encoder failed: ${run.stderr}`);
    return JSON.parse(run.stdout);
}

// The first difference, with the text that shows it.
function compare(what, text, expected, actual) {
    for (const field of Object.keys(expected)) {
        const a = actual[field], e = expected[field];
        if (a.length === e.length && a.every((x, i) => x === e[i])) continue;
        const at = a.findIndex((x, i) => x !== e[i]);
        assert.fail(`${what}: ${field} differ at ${at === -1 ? Math.min(a.length, e.length) : at} ` +
            `(ours ${a.length}, reference ${e.length})\ntext: ${JSON.stringify(text).slice(0, 400)}\n` +
            `ours:      ${JSON.stringify(a.slice(Math.max(0, at - 3), at + 8))}\n` +
            `reference: ${JSON.stringify(e.slice(Math.max(0, at - 3), at + 8))}`);
    }
}

test("the environment names our encoder and the tokenizers", () => {
    assert.ok(encoder, "VELKA_TOKENIZER_ENCODE is not set");
    assert.equal(files.length, 2, "VELKA_TOKENIZER_FILES names the tiny and the realistic tokenizer");
});

const { texts, batches } = corpus();

test("the corpus holds a few thousand texts, long ones among them", () => {
    assert.ok(texts.length >= 3000, `${texts.length} texts`);
    assert.ok(batches.some((b) => b.query.length > 2000 && b.documents.some((d) => d.length > 2000)));
});

for (const file of files) {
    test(`${file.split("/").slice(-2).join("/")}: ids, type ids and attention masks match the reference`, async () => {
        const reference = Tokenizer.fromFile(file);
        const settings = JSON.parse(readFileSync(file, "utf8")).padding;
        const padding = { padId: settings.pad_id, padTypeId: settings.pad_type_id, padToken: settings.pad_token,
                          direction: settings.direction.toLowerCase() };
        const mine = ours(file, texts, batches);
        assert.equal(mine.texts.length, texts.length);
        let truncatedBothSides = 0;
        for (const [i, text] of texts.entries()) {
            const e = await reference.encode(text);
            compare(`text ${i}`, text, { ids: e.getIds(), type_ids: e.getTypeIds() }, mine.texts[i]);
        }
        for (const [b, batch] of batches.entries()) {
            // The binding's batch call takes single texts only: each pair is encoded alone, then
            // padded by the reference to the batch's longest, with the file's padding settings.
            const encoded = await Promise.all(batch.documents.map((d) => reference.encode(batch.query, d)));
            const longest = Math.max(...encoded.map((e) => e.getLength()));
            for (const e of encoded) e.pad(longest, padding);
            const got = mine.batches[b];
            assert.equal(got.rows, encoded.length, `batch ${b}: rows`);
            assert.equal(got.columns, encoded[0].getLength(), `batch ${b}: columns`);
            for (const [r, e] of encoded.entries()) {
                const row = (field) => got[field].slice(r * got.columns, (r + 1) * got.columns);
                const pair = { query: batch.query, document: batch.documents[r] };
                compare(`batch ${b} row ${r}`, pair,
                    { ids: e.getIds(), type_ids: e.getTypeIds(), attention_mask: e.getAttentionMask() },
                    { ids: row("ids"), type_ids: row("type_ids"), attention_mask: row("attention_mask") });
                // Each side alone longer than half the limit: LongestFirst cuts both.
                const alone = async (t) => (await reference.encode(t)).getLength();
                if (e.getAttentionMask().filter(Boolean).length === 512 && (await alone(batch.query)) > 260 &&
                    (await alone(batch.documents[r])) > 260)
                    ++truncatedBothSides;
            }
        }
        // The long pairs did reach the cut on both sides.
        assert.ok(truncatedBothSides > 0, "no pair was truncated on both sides");
    });
}

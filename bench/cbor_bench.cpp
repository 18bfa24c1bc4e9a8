// CBOR encode and decode of a query answer holding 1000 records, each with a 1536-float
// embedding, the shape of a chunk search result.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "platform/surreal/cbor.hpp"

namespace {

using namespace platform::surreal;

// Times the CBOR codec on one synthetic answer, built the same way each time so that runs are
// comparable. The encode benchmark reuses one value, while both decode benchmarks encode it once
// before their loop and then decode those same bytes in each iteration. Throughput is counted in
// encoded bytes in all three.
Value query_answer() {
    Array rows;
    rows.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        std::vector<float> embedding(1536);
        // Values stay in [0, 1) and differ between rows: row 1 starts at 31/997, about 0.031, and
        // wraps to 0 at j = 966.
        for (int j = 0; j < 1536; ++j) embedding[j] = static_cast<float>((i * 31 + j) % 997) / 997.0f;
        Object row;
        // The large base keeps the suffix at twelve digits for each row, from 100000000000 to
        // 100000000999, so all ids have equal length.
        row.append("id", RecordId("text_chunk", "0b9e1a53-2a44-4c5e-9d44-" + std::to_string(100000000000 + i)));
        row.append("created_at", Datetime{1746308425 + i, 120000000});
        row.append("updated_at", Datetime{1746308425 + i, 120000000});
        row.append("source_id", "5f1d7c2e-0000-4000-8000-000000000001");
        row.append("chunk", std::string(400, 'x'));
        row.append("embedding", embedding);
        row.append("user_id", "7a9e0c11-0000-4000-8000-000000000002");
        rows.emplace_back(std::move(row));
    }
    Object entry;
    entry.append("status", "OK");
    entry.append("result", std::move(rows));
    entry.append("time", "12.5ms");
    Object message;
    message.append("id", 42);
    message.append("result", Array{Value(std::move(entry))});
    return message;
}

void encode_query_answer(benchmark::State& state) {
    Value answer = query_answer();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = cbor::encode(answer);
        // The answer never changes, so the last size times the iteration count gives the total.
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(encode_query_answer)->Unit(benchmark::kMillisecond);

// scripts/bench hands the same bytes to the JavaScript codec through this file.
void write_bytes_for_comparison(const std::string& bytes) {
    const char* path = std::getenv("VELKA_CBOR_BENCH_BYTES");
    // Unset or empty means no file is written.
    if (path == nullptr || *path == '\0') return;
    // The temporary stream closes at the end of this statement, so the file is flushed before
    // decoding is timed.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void decode_query_answer(benchmark::State& state) {
    std::string bytes = cbor::encode(query_answer());
    write_bytes_for_comparison(bytes);
    for (auto _ : state) {
        auto value = cbor::decode(bytes);
        if (!value) state.SkipWithError(value.error().message.c_str());
        // The decoded value is destroyed at the end of the body, so freeing it counts towards the
        // time here.
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(decode_query_answer)->Unit(benchmark::kMillisecond);

// The same, with freeing the decoded value left out of the time.
void decode_query_answer_unfreed(benchmark::State& state) {
    std::string bytes = cbor::encode(query_answer());
    for (auto _ : state) {
        auto value = cbor::decode(bytes);
        if (!value) state.SkipWithError(value.error().message.c_str());
        // Assigning an empty value frees the decoded tree while the clock is stopped; left to the
        // end of the body, that would happen after timing resumes.
        state.PauseTiming();
        value = Value();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(decode_query_answer_unfreed)->Unit(benchmark::kMillisecond);

}  // namespace

// Pairs per second of the tiny reranker through our cross-encoder, against onnxruntime-node
// running the same model on the same token ids (bench/js/ort_reranker.mjs, compared by
// scripts/bench): once from the texts (tokenising, copying, running) and once from the token ids.
// Both sides use the same session settings (one intra-op thread, sequential, every graph
// optimisation) and the same batch, so the figures compare overheads. The reference runs after
// this binary, on the ids it writes, so the rows of both figures, with the goal on the texts
// (at least 0.9x), are made by bench/js/compare.mjs from this run's JSON.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ort/cross_encoder.hpp"

namespace {

using namespace platform::ort;

constexpr std::size_t kDocuments = 64;
constexpr std::string_view kQuery = "hello world";

std::vector<std::string> documents() {
    static const char* kWords[] = {"hello", "world", "worlds", "cat", "a", "b", "hellos!", "cat\u2026"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kDocuments; ++i) {
        std::string text;
        for (std::size_t w = 0; w < 8 + (i * 7) % 40; ++w) {
            if (!text.empty()) text += ' ';
            text += kWords[(i + w * 3) % std::size(kWords)];
        }
        out.push_back(std::move(text));
    }
    return out;
}

CrossEncoderOptions options() {
    CrossEncoderOptions o;
    o.batch_size = kDocuments;
    o.session.intra_op_threads = 1;
    o.session.inter_op_threads = 1;
    return o;
}

// The token ids of the batch, for the JavaScript side to run the same inputs.
void write_inputs_for_comparison(const CrossEncoder& encoder, const std::vector<std::string>& docs) {
    const char* path = std::getenv("VELKA_ORT_BENCH_INPUT");
    if (path == nullptr || *path == '\0') return;
    auto batch = encoder.tokenizer().encode_pairs(kQuery, docs);
    if (!batch) return;
    std::ofstream out(path);
    out << "{\"model\": \"" << VELKA_TINY_RERANKER_DIR << "/onnx/model.onnx\", \"rows\": " << batch->rows
        << ", \"columns\": " << batch->columns << ", \"ids\": [";
    for (std::size_t i = 0; i < batch->ids.size(); ++i) out << (i ? "," : "") << batch->ids[i];
    out << "], \"attention_mask\": [";
    for (std::size_t i = 0; i < batch->attention_mask.size(); ++i) out << (i ? "," : "") << batch->attention_mask[i];
    out << "]}\n";
}

void rerank_pairs(benchmark::State& state) {
    auto runtime = Runtime::load(VELKA_ORT_LIBRARY);
    if (!runtime) return state.SkipWithError(runtime.error().message.c_str());
    auto encoder = CrossEncoder::open(*runtime, VELKA_TINY_RERANKER_DIR "/onnx/model.onnx",
                                      VELKA_TINY_RERANKER_DIR "/tokenizer.json", options());
    if (!encoder) return state.SkipWithError(encoder.error().message.c_str());
    const auto docs = documents();
    write_inputs_for_comparison(*encoder, docs);
    for (auto _ : state) {
        auto ranked = encoder->rerank(kQuery, docs);
        if (!ranked) return state.SkipWithError(ranked.error().message.c_str());
        benchmark::DoNotOptimize(ranked->front().score);
    }
    state.counters["pairs_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kDocuments), benchmark::Counter::kIsRate);
}
BENCHMARK(rerank_pairs)->MinTime(2.0)->UseRealTime();

// The same pairs already tokenised: what the JavaScript side runs, so the ratio shows the cost of
// our loader and copies alone.
void run_encoded_pairs(benchmark::State& state) {
    auto runtime = Runtime::load(VELKA_ORT_LIBRARY);
    if (!runtime) return state.SkipWithError(runtime.error().message.c_str());
    auto encoder = CrossEncoder::open(*runtime, VELKA_TINY_RERANKER_DIR "/onnx/model.onnx",
                                      VELKA_TINY_RERANKER_DIR "/tokenizer.json", options());
    if (!encoder) return state.SkipWithError(encoder.error().message.c_str());
    auto batch = encoder->tokenizer().encode_pairs(kQuery, documents());
    if (!batch) return state.SkipWithError(batch.error().message.c_str());
    for (auto _ : state) {
        auto scores = encoder->score_encoded(*batch);
        if (!scores) return state.SkipWithError(scores.error().message.c_str());
        benchmark::DoNotOptimize(scores->front());
    }
    state.counters["pairs_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kDocuments), benchmark::Counter::kIsRate);
}
BENCHMARK(run_encoded_pairs)->MinTime(2.0)->UseRealTime();

}  // namespace

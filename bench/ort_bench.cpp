// Pairs per second of the tiny reranker through our cross-encoder, against onnxruntime-node
// running the same model on the same token ids (bench/js/ort_reranker.mjs, compared by
// bench/js/compare.mjs): once from the texts (tokenising, copying, running) and once from the
// token ids. Both sides use the same session settings (one intra-op thread, sequential, every
// graph optimisation), warm up first, and cycle through the same batches in the same order.
//
// The documents read like stored chunks: 500 to 2000 characters of sentences whose words follow
// a long-tailed frequency, with some punctuation and non-ASCII text, so that the word cache meets
// as many new words as it would on real chunks (each batch brings its own text).
//
// scripts/bench runs both sides in alternating rounds and compares the median of the rounds
// (bench/README.md).

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/ort/cross_encoder.hpp"
#include "platform/ort/tokenizer.hpp"

namespace {

using namespace platform::ort;

constexpr std::size_t kDocuments = 64;  // pairs per batch
constexpr std::size_t kBatches = 8;
constexpr std::size_t kDistinctWords = 30000;

struct Batch {
    std::string query;
    std::vector<std::string> documents;
};

// Words by rank: the common words of English prose first, then made-up words of two to four
// syllables (a few with non-ASCII letters) for the long tail.
std::vector<std::string> words_by_rank(std::mt19937_64& rng) {
    std::vector<std::string> words = {
        "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
        "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
        "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when",
        "will", "would", "who", "so", "no", "what", "up", "out", "about", "into", "than", "them", "only",
        "other", "time", "new", "some", "could", "these", "two", "may", "first", "then", "do", "any", "like",
        "my", "now", "over", "such", "our", "man", "me", "even", "most", "made", "after", "also", "did", "many",
        "before", "must", "through", "back", "years", "where", "much", "your", "way", "well", "down", "should",
        "because", "each", "just", "those", "people", "how", "too", "little", "state", "good", "very", "make",
        "world", "still", "own", "see", "men", "work", "long", "get", "here", "between", "both", "life",
        "being", "under", "never", "day", "same", "another", "know", "while", "last", "might", "us", "great",
        "old", "year", "off", "come", "since", "against", "go", "came", "right", "used", "take", "three"};
    static const char* kOnsets[] = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m", "n", "p", "r", "s", "t", "v",
                                    "w", "z", "br", "ch", "cl", "dr", "fl", "gr", "pl", "pr", "sh", "st", "th", "tr"};
    static const char* kVowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "io", "y", "\xC3\xA9", "\xC3\xBC"};
    static const char* kCodas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "st", "ng", "ck", "rt", "x"};
    std::uniform_int_distribution<int> syllables(2, 4);
    while (words.size() < kDistinctWords) {
        std::string word;
        for (int s = syllables(rng); s > 0; --s) {
            word += kOnsets[rng() % std::size(kOnsets)];
            // Accented vowels are rare, as in English text.
            word += kVowels[rng() % 100 < 97 ? rng() % (std::size(kVowels) - 2) : rng() % std::size(kVowels)];
            word += kCodas[rng() % std::size(kCodas)];
        }
        words.push_back(std::move(word));
    }
    return words;
}

// Draws words by rank with frequency falling as 1 / rank, as in natural text.
class Prose {
public:
    explicit Prose(std::uint64_t seed) : rng_(seed), words_(words_by_rank(rng_)) {
        double total = 0;
        for (std::size_t rank = 1; rank <= words_.size(); ++rank) cumulative_.push_back(total += 1.0 / rank);
    }

    std::string sentence_words(std::size_t count, bool capital) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i) out += rng_() % 100 < 6 ? ", " : " ";
            std::string word = word_();
            if (i == 0 && capital && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
            out += word;
        }
        return out;
    }

    // Sentences until the text is about `length` bytes long.
    std::string text(std::size_t length) {
        static const char* kEnds[] = {". ", ". ", ". ", ". ", "? ", "! ", "\xE2\x80\xA6 ", ".\n", ": ", "; "};
        static const char* kAsides[] = {" (see above)", " \xE2\x80\x94 as noted \xE2\x80\x94", " \xE2\x80\x9Cquoted\xE2\x80\x9D",
                                        " (2024)", " \xEF\xBD\x88ttp", "  twice"};
        std::string out;
        while (out.size() < length) {
            out += sentence_words(6 + rng_() % 18, true);
            if (rng_() % 100 < 8) out += kAsides[rng_() % std::size(kAsides)];
            out += kEnds[rng_() % std::size(kEnds)];
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
        return out;
    }

    std::size_t uniform(std::size_t low, std::size_t high) { return low + rng_() % (high - low); }

private:
    std::string word_() {
        const double at = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
        return words_[std::min<std::size_t>(std::ranges::lower_bound(cumulative_, at) - cumulative_.begin(),
                                            words_.size() - 1)];
    }

    std::mt19937_64 rng_;
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

const std::vector<Batch>& batches() {
    static const std::vector<Batch> made = [] {
        Prose prose(20240611);
        std::vector<Batch> out(kBatches);
        for (auto& batch : out) {
            batch.query = prose.sentence_words(prose.uniform(4, 12), true) + "?";
            for (std::size_t d = 0; d < kDocuments; ++d) batch.documents.push_back(prose.text(prose.uniform(500, 2000)));
        }
        return out;
    }();
    return made;
}

CrossEncoderOptions options() {
    CrossEncoderOptions o;
    o.batch_size = kDocuments;
    o.session.intra_op_threads = 1;
    o.session.inter_op_threads = 1;
    o.session.parallel = false;
    o.session.optimization = c_api::kEnableAll;
    return o;
}

Result<CrossEncoder> open_encoder() {
    auto runtime = Runtime::load(VELKA_ORT_LIBRARY);
    if (!runtime) return std::unexpected(runtime.error());
    return CrossEncoder::open(*runtime, VELKA_TINY_RERANKER_DIR "/onnx/model.onnx",
                              VELKA_TINY_RERANKER_DIR "/tokenizer.json", options());
}

// The token ids of every batch, for the JavaScript side to run the same inputs in the same order.
void write_inputs_for_comparison(const std::vector<EncodedBatch>& encoded) {
    const char* path = std::getenv("VELKA_ORT_BENCH_INPUT");
    if (path == nullptr || *path == '\0') return;
    std::ofstream out(path);
    out << "{\"model\": \"" << VELKA_TINY_RERANKER_DIR << "/onnx/model.onnx\", \"batches\": [";
    for (std::size_t b = 0; b < encoded.size(); ++b) {
        const auto& batch = encoded[b];
        out << (b ? ", " : "") << "{\"rows\": " << batch.rows << ", \"columns\": " << batch.columns << ", \"ids\": [";
        for (std::size_t i = 0; i < batch.ids.size(); ++i) out << (i ? "," : "") << batch.ids[i];
        out << "], \"attention_mask\": [";
        for (std::size_t i = 0; i < batch.attention_mask.size(); ++i) out << (i ? "," : "") << batch.attention_mask[i];
        out << "]}";
    }
    out << "]}\n";
}

std::vector<EncodedBatch> encode_all(const CrossEncoder& encoder) {
    std::vector<EncodedBatch> encoded;
    for (const auto& batch : batches()) {
        auto e = encoder.tokenizer().encode_pairs(batch.query, batch.documents);
        if (!e) return {};
        encoded.push_back(std::move(*e));
    }
    return encoded;
}

void set_rate(benchmark::State& state) {
    state.counters["pairs_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kDocuments), benchmark::Counter::kIsRate);
}

void rerank_pairs(benchmark::State& state) {
    auto encoder = open_encoder();
    if (!encoder) return state.SkipWithError(encoder.error().message.c_str());
    const auto& all = batches();
    if (static bool written = false; !written) {
        write_inputs_for_comparison(encode_all(*encoder));
        written = true;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& batch = all[next++ % all.size()];
        auto ranked = encoder->rerank(batch.query, batch.documents);
        if (!ranked) return state.SkipWithError(ranked.error().message.c_str());
        benchmark::DoNotOptimize(ranked->front().score);
    }
    set_rate(state);
}
BENCHMARK(rerank_pairs)->MinWarmUpTime(0.3)->MinTime(0.5)->UseRealTime();

// The same pairs already tokenised: what the JavaScript side runs, so the ratio shows the cost of
// our loader and copies alone.
void run_encoded_pairs(benchmark::State& state) {
    auto encoder = open_encoder();
    if (!encoder) return state.SkipWithError(encoder.error().message.c_str());
    const auto encoded = encode_all(*encoder);
    if (encoded.empty()) return state.SkipWithError("the batches could not be tokenised");
    std::size_t next = 0;
    for (auto _ : state) {
        auto scores = encoder->score_encoded(encoded[next++ % encoded.size()]);
        if (!scores) return state.SkipWithError(scores.error().message.c_str());
        benchmark::DoNotOptimize(scores->front());
    }
    set_rate(state);
}
BENCHMARK(run_encoded_pairs)->MinWarmUpTime(0.3)->MinTime(0.5)->UseRealTime();

}  // namespace

namespace {

// Tokenising alone, the share of "from the texts" that the reference does not do, in bytes of
// document text a second: on the tiny reranker's vocabulary, and on a Unigram model of realistic
// size (testing/fixtures/reranker/make_unigram_tokenizer.py), whose figure scripts/bench sets
// beside the reference implementation's on the same texts (bench/js/tokenizers_reference.mjs).
void tokenise_with(benchmark::State& state, const Tokenizer& tokenizer) {
    const auto& all = batches();
    std::size_t next = 0, bytes = 0;
    EncodedBatch encoded;
    for (auto _ : state) {
        const auto& batch = all[next++ % all.size()];
        auto done = tokenizer.encode_pairs(batch.query, batch.documents, encoded);
        if (!done) return state.SkipWithError(done.error().message.c_str());
        for (const auto& d : batch.documents) bytes += d.size();
        benchmark::DoNotOptimize(encoded.ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    set_rate(state);
}

void tokenise_pairs(benchmark::State& state) {
    auto encoder = open_encoder();
    if (!encoder) return state.SkipWithError(encoder.error().message.c_str());
    tokenise_with(state, encoder->tokenizer());
}
BENCHMARK(tokenise_pairs)->MinWarmUpTime(0.3)->MinTime(0.5)->UseRealTime();

// The texts of every batch and the tokenizer, for the reference to tokenise the same.
void write_texts_for_comparison() {
    const char* path = std::getenv("VELKA_TOKENIZER_BENCH_INPUT");
    if (path == nullptr || *path == '\0') return;
    nlohmann::json out = {{"tokenizer", VELKA_UNIGRAM_TOKENIZER}, {"batches", nlohmann::json::array()}};
    for (const auto& batch : batches()) out["batches"].push_back({{"query", batch.query}, {"documents", batch.documents}});
    std::ofstream(path) << out.dump() << '\n';
}

void tokenise_pairs_realistic_vocabulary(benchmark::State& state) {
    auto tokenizer = Tokenizer::from_file(VELKA_UNIGRAM_TOKENIZER);
    if (!tokenizer) return state.SkipWithError(tokenizer.error().message.c_str());
    if (static bool written = false; !written) {
        write_texts_for_comparison();
        written = true;
    }
    tokenise_with(state, *tokenizer);
}
BENCHMARK(tokenise_pairs_realistic_vocabulary)->MinWarmUpTime(0.3)->MinTime(0.5)->UseRealTime();

}  // namespace

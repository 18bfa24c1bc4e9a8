// How fast the chat answer can be read out while it streams: a 100 KB structured answer fed to
// JsonStreamParser one character at a time. Target: at least 100 MB/s. Beside it, an answer
// made to cost: a 40,000-character key and then 40,000 characters the parser refuses, each
// refusal naming the key, which must cost no more per character than a normal answer does.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_stream_parser/json_stream_parser.hpp"
#include "json_stream_parser/utf8.hpp"

namespace {

using json_stream_parser::JsonStreamParser;

// Prose with the line breaks, quotes, commas and accented letters a model answer carries.
const std::string& answer_json() {
    static const std::string json = [] {
        const std::vector<std::string> words = {"the", "knowledge", "base", "holds", "notes,", "caf\xC3\xA9",
                                                "\"quoted\"", "entity", "and", "relationships.\n", "r\xC3\xA9sum\xC3\xA9",
                                                "graph", "of", "ideas", "\xE2\x80\x94", "see", "[ref]"};
        std::mt19937 random(7);
        std::string text;
        while (text.size() < 100'000) {
            text += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(random)];
            text += ' ';
        }
        nlohmann::ordered_json answer;
        answer["answer"] = text;
        answer["references"] = nlohmann::ordered_json::array(
            {{{"reference", "4f1c2a9e-0b7d-4c3e-9a51-1d2e3f4a5b6c"}}, {{"reference", "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"}}});
        return answer.dump();
    }();
    return json;
}

std::vector<char32_t> answer_characters() {
    const std::string& json = answer_json();
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < json.size();) chars.push_back(json_stream_parser::next_char(json, pos));
    return chars;
}

// `{"` and a 40,000-character key, its closing quote, then 40,000 refused characters.
const std::string& adversarial_json() {
    static const std::string json = "{\"" + std::string(40'000, 'k') + "\"" + std::string(40'000, 'x');
    return json;
}

void report(benchmark::State& state, const std::string& json = answer_json()) {
    const auto bytes = static_cast<double>(json.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
    state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["KB"] = bytes / 1e3;
}

// The parser alone, on characters decoded beforehand.
void push_char_on_decoded_answer(benchmark::State& state) {
    const auto chars = answer_characters();
    for (auto _ : state) {
        JsonStreamParser parser;
        for (char32_t c : chars) benchmark::DoNotOptimize(parser.push_char(c));
        benchmark::DoNotOptimize(parser.value());
    }
    report(state);
}

// As the chat answer stream feeds it: UTF-8 decoded on the way, parser errors thrown away.
void feed_utf8(benchmark::State& state, const std::string& json) {
    for (auto _ : state) {
        JsonStreamParser parser;
        for (std::size_t pos = 0; pos < json.size();) {
            benchmark::DoNotOptimize(parser.push_char(json_stream_parser::next_char(json, pos)));
        }
        benchmark::DoNotOptimize(parser.value());
    }
    report(state, json);
}

void push_char_on_utf8_answer(benchmark::State& state) { feed_utf8(state, answer_json()); }

void push_char_on_adversarial_answer(benchmark::State& state) { feed_utf8(state, adversarial_json()); }

BENCHMARK(push_char_on_decoded_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(push_char_on_utf8_answer)->Unit(benchmark::kMicrosecond);
BENCHMARK(push_char_on_adversarial_answer)->Unit(benchmark::kMicrosecond);

}  // namespace

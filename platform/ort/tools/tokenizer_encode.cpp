// Encodes a corpus with our tokenizer, for the comparison with the reference implementation
// (tests/tokenizer_reference.test.mjs). Reads one JSON object on standard input:
//   {"tokenizer": path, "texts": [text, ...], "batches": [{"query": text, "documents": [text, ...]}, ...]}
// and writes one JSON object on standard output:
//   {"texts": [{"ids", "type_ids"}, ...], "batches": [{"rows", "columns", "ids", "type_ids", "attention_mask"}, ...]}
// A failure is a message on standard error and exit status 1.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ort/tokenizer.hpp"

namespace {

using nlohmann::json;

int fail(const std::string& message) {
    std::fprintf(stderr, "tokenizer_encode: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main() {
    json input;
    try {
        input = json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
    } catch (const json::exception& e) {
        return fail(std::string("the input is not JSON: ") + e.what());
    }
    auto tokenizer = platform::ort::Tokenizer::from_file(input.at("tokenizer").get<std::string>());
    if (!tokenizer) return fail(tokenizer.error().message);

    json out = {{"texts", json::array()}, {"batches", json::array()}};
    for (const auto& text : input.value("texts", json::array())) {
        auto encoded = tokenizer->encode(text.get<std::string>());
        if (!encoded) return fail(encoded.error().message);
        out["texts"].push_back({{"ids", encoded->ids}, {"type_ids", encoded->type_ids}});
    }
    for (const auto& batch : input.value("batches", json::array())) {
        auto documents = batch.at("documents").get<std::vector<std::string>>();
        auto encoded = tokenizer->encode_pairs(batch.at("query").get<std::string>(), documents);
        if (!encoded) return fail(encoded.error().message);
        out["batches"].push_back({{"rows", encoded->rows},
                                  {"columns", encoded->columns},
                                  {"ids", encoded->ids},
                                  {"type_ids", encoded->type_ids},
                                  {"attention_mask", encoded->attention_mask}});
    }
    std::cout << out.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    return 0;
}

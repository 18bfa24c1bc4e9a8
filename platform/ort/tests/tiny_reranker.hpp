#pragma once
// The real ONNX Runtime library and the tiny reranker the build makes (see
// testing/fixtures/reranker/make_tiny_reranker.py for its scores and vocabulary).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/ort/runtime.hpp"

namespace tiny_reranker {

inline std::filesystem::path directory() { return VELKA_TINY_RERANKER_DIR; }
inline std::filesystem::path model_file() { return directory() / "onnx" / "model.onnx"; }
inline std::filesystem::path tokenizer_file() { return directory() / "tokenizer.json"; }

inline std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::shared_ptr<const platform::ort::Runtime> runtime() {
    auto loaded = platform::ort::Runtime::load(VELKA_ORT_LIBRARY);
    if (!loaded) ADD_FAILURE() << loaded.error().message;
    return loaded.value_or(nullptr);
}

// The model's score of one encoded pair: a quarter of each id, padding left out.
inline float score_of(std::initializer_list<std::int64_t> ids) {
    float sum = 0;
    for (auto id : ids) sum += static_cast<float>(id) / 4;
    return sum;
}

}  // namespace tiny_reranker

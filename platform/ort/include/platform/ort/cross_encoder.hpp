#pragma once
// A cross-encoder reranker: each (query, document) pair is tokenised, run through the model in
// batches, and scored by the model's logit. Blocking by nature: callers run it on a blocking
// pool. One CrossEncoder serves one call at a time.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ort/runtime.hpp"
#include "platform/ort/tokenizer.hpp"

namespace platform::ort {

// One scored document: its position in the list passed in and the model's raw score.
struct RerankScore {
    std::size_t index = 0;
    float score = 0;
};

struct CrossEncoderOptions {
    std::size_t max_length = 512;  // tokens per pair, special tokens included
    std::size_t batch_size = 64;
    SessionSettings session;
};

class CrossEncoder {
public:
    static Result<CrossEncoder> open(std::shared_ptr<const Runtime> runtime, const std::filesystem::path& model_file,
                                     const std::filesystem::path& tokenizer_file, const CrossEncoderOptions& options);

    // The model's score of each document against the query, in the documents' order.
    Result<std::vector<float>> score(std::string_view query, std::span<const std::string> documents);
    // One score per document, highest first; equal scores keep the documents' order.
    Result<std::vector<RerankScore>> rerank(std::string_view query, std::span<const std::string> documents);

    // The scores of pairs already tokenised, one per row.
    Result<std::vector<float>> score_encoded(const EncodedBatch& batch);

    const Tokenizer& tokenizer() const { return tokenizer_; }

private:
    CrossEncoder(Session session, Tokenizer tokenizer, CrossEncoderOptions options, bool wants_type_ids,
                 std::string output)
        : session_(std::move(session)),
          tokenizer_(std::move(tokenizer)),
          options_(options),
          wants_type_ids_(wants_type_ids),
          output_(std::move(output)) {}

    Session session_;
    Tokenizer tokenizer_;
    CrossEncoderOptions options_;
    bool wants_type_ids_;
    std::string output_;
    EncodedBatch batch_;  // reused by each call, so that its buffers are allocated once
    std::vector<Int64Input> inputs_;  // likewise, pointed at each batch in turn
};

}  // namespace platform::ort

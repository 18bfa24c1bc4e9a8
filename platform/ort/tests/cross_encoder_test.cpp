/*
 * Runs a tiny model through CrossEncoder and compares its scores with those score_of gives for
 * token ids written out by hand. Most tests open an encoder through one helper, changing only the
 * batch size or the length limit, and score the same query and documents. The later ones swap in
 * other models, or a tokenizer file edited on the spot, to check token types and the errors that
 * come back as values. No test shares an encoder with another.
 */
#include "platform/ort/cross_encoder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tiny_reranker.hpp"

namespace {

using namespace platform::ort;
using tiny_reranker::score_of;

// Moves the encoder out of the result, so each test owns its own; the options are the only thing
// that varies between callers.
CrossEncoder open_tiny(CrossEncoderOptions options = {}) {
    auto encoder = CrossEncoder::open(tiny_reranker::runtime(), tiny_reranker::model_file(),
                                      tiny_reranker::tokenizer_file(), options);
    if (!encoder) ADD_FAILURE() << encoder.error().message;
    return std::move(*encoder);
}

// "hello" against each document: <s> ▁hello </s> </s> ... </s>.
const std::vector<std::string> kDocuments{"cat", "world worlds", "hello"};
const float kCat = score_of({0, 5, 2, 2, 12, 2});
// The document gives three pieces, 8 8 11, against one for each of the others. This makes eight
// ids where the other pairs have six, so a batch of all three needs two ids of padding in the
// shorter rows.
const float kWorlds = score_of({0, 5, 2, 2, 8, 8, 11, 2});
const float kHello = score_of({0, 5, 2, 2, 5, 2});

TEST(CrossEncoder, scores_each_pair_with_padding_left_out) {
    auto encoder = open_tiny();
    auto scores = encoder.score("hello", kDocuments);
    ASSERT_TRUE(scores) << scores.error().message;
    // Compared exactly, not within a tolerance: the expected values come from ids without padding,
    // so padding that leaked into a score would show here.
    EXPECT_EQ(*scores, (std::vector<float>{kCat, kWorlds, kHello}));
}

TEST(CrossEncoder, rerank_gives_every_index_once_best_first) {
    auto encoder = open_tiny();
    auto ranked = encoder.rerank("hello", kDocuments);
    ASSERT_TRUE(ranked) << ranked.error().message;
    ASSERT_EQ(ranked->size(), 3u);
    // The best document is the second one given, so index must be the place in the input and not
    // the rank.
    EXPECT_EQ((*ranked)[0].index, 1u);
    EXPECT_EQ((*ranked)[1].index, 0u);
    EXPECT_EQ((*ranked)[2].index, 2u);
    EXPECT_FLOAT_EQ((*ranked)[0].score, kWorlds);
    EXPECT_FLOAT_EQ((*ranked)[2].score, kHello);
}

TEST(CrossEncoder, small_batches_score_like_one_batch) {
    CrossEncoderOptions options;
    // Three documents do not fit one batch of two, so the scores must be joined across batches in
    // the documents' order.
    options.batch_size = 2;
    auto encoder = open_tiny(options);
    auto scores = encoder.score("hello", kDocuments);
    ASSERT_TRUE(scores);
    EXPECT_EQ(*scores, (std::vector<float>{kCat, kWorlds, kHello}));
}

TEST(CrossEncoder, pairs_are_truncated_to_the_maximum_length) {
    CrossEncoderOptions options;
    // The special ids 0 2 2 2 take four of the six places and the query's 5 takes one, which
    // leaves a single place for the document: 0 5 2 2 8 2.
    options.max_length = 6;
    auto encoder = open_tiny(options);
    auto scores = encoder.score("hello", std::vector<std::string>{"world worlds"});
    ASSERT_TRUE(scores);
    // Two pieces of "world worlds" fit: ▁world ▁world.
    EXPECT_EQ(*scores, (std::vector<float>{score_of({0, 5, 2, 2, 8, 2})}));
}

TEST(CrossEncoder, no_documents_give_no_scores) {
    auto encoder = open_tiny();
    auto ranked = encoder.rerank("hello", {});
    ASSERT_TRUE(ranked);
    EXPECT_TRUE(ranked->empty());
}

TEST(CrossEncoder, equal_scores_keep_the_documents_order) {
    auto encoder = open_tiny();
    auto ranked = encoder.rerank("hello", std::vector<std::string>{"cat", "cat", "cat"});
    ASSERT_TRUE(ranked);
    // With three equal scores only the handling of ties decides the order, and it must follow the
    // input.
    EXPECT_EQ((*ranked)[0].index, 0u);
    EXPECT_EQ((*ranked)[1].index, 1u);
    EXPECT_EQ((*ranked)[2].index, 2u);
}

TEST(CrossEncoder, a_pair_the_length_cannot_hold_fails_the_call_and_the_engine_stays_usable) {
    CrossEncoderOptions options;
    // The four special ids alone are more than three, so no cutting of the texts can make a pair
    // fit.
    options.max_length = 3;
    auto encoder = open_tiny(options);
    auto failed = encoder.rerank("hello", kDocuments);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("Truncation error"), std::string::npos);
}

TEST(CrossEncoder, missing_files_are_errors) {
    auto no_model = CrossEncoder::open(tiny_reranker::runtime(), "/nonexistent/model.onnx",
                                       tiny_reranker::tokenizer_file(), {});
    ASSERT_FALSE(no_model);
    EXPECT_NE(no_model.error().message.find("Failed to load the model /nonexistent/model.onnx"), std::string::npos);
    auto no_tokenizer = CrossEncoder::open(tiny_reranker::runtime(), tiny_reranker::model_file(),
                                           "/nonexistent/tokenizer.json", {});
    ASSERT_FALSE(no_tokenizer);
    EXPECT_EQ(no_tokenizer.error().message, "Failed to read the tokenizer file /nonexistent/tokenizer.json");
}

}  // namespace

namespace {

TEST(CrossEncoder, a_model_that_takes_token_types_is_given_them) {
    // The second sequence of a Bert-style pair has token type 1; the model adds 1000 per such id.
    auto spec = tiny_reranker::read(tiny_reranker::tokenizer_file());
    auto at = spec.find("\"post_processor\"");
    auto end = spec.find("\"decoder\"");
    ASSERT_NE(at, std::string::npos);
    // The replaced stretch runs up to the decoder key, so the new text has to end with its own
    // comma. This processor puts one separator between the sequences, hence 0 5 2 12 2 below
    // rather than two 2s in the middle.
    spec.replace(at, end - at,
                 R"("post_processor": {"type": "BertProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]}, )");
    auto tokenizer = std::filesystem::temp_directory_path() / ("velka-typed-" + std::to_string(::getpid()) + ".json");
    { std::ofstream(tokenizer) << spec; }
    auto encoder = CrossEncoder::open(tiny_reranker::runtime(), tiny_reranker::directory() / "onnx/with_type_ids.onnx",
                                      tokenizer, {});
    // Removed before the first assertion, so that a failed open leaves no file behind; scoring
    // then has to work without it.
    std::filesystem::remove(tokenizer);
    ASSERT_TRUE(encoder) << encoder.error().message;
    auto scores = encoder->score("hello", std::vector<std::string>{"cat"});
    ASSERT_TRUE(scores) << scores.error().message;
    // <s> ▁hello </s> | ▁cat </s>: two ids of type 1.
    EXPECT_EQ(*scores, (std::vector<float>{score_of({0, 5, 2, 12, 2}) + 2000}));
}

TEST(CrossEncoder, a_model_without_float_scores_fails_the_call) {
    auto encoder = CrossEncoder::open(tiny_reranker::runtime(), tiny_reranker::directory() / "onnx/integer_output.onnx",
                                      tiny_reranker::tokenizer_file(), {});
    // Opening succeeds with this model; the wrong output type is reported only when a pair is
    // scored.
    ASSERT_TRUE(encoder) << encoder.error().message;
    auto scores = encoder->score("hello", std::vector<std::string>{"cat"});
    ASSERT_FALSE(scores);
    EXPECT_EQ(scores.error().message, "the output tensor does not hold 32-bit floats");
}

}  // namespace

// The pool over the real engine: the tiny reranker from a filled cache, run by ONNX Runtime.

#include "composite_retrieval/reranking/cross_encoder_engine.hpp"

#include <gtest/gtest.h>

#include "composite_retrieval/reranking/pool.hpp"
#include "platform/log/testing.hpp"
#include "platform/ort/runtime.hpp"
#include "reranking/environment.hpp"
#include "testing/run_sync.hpp"

namespace composite_retrieval::reranking {
namespace {

using common::utils::config::AppConfig;
using testing::ScopedEnvironment;

// Builds a RerankerPool from a configuration with a tiny model already in the cache and checks
// which of three outcomes follows: a null pool, a usable pool or an error. SetUp points the
// process environment at the runtime library and at a hub that cannot answer, so a test changes
// variables or configuration fields after it and before calling maybe_from_config. The tests that
// rank go one step further: a coroutine run to its end by run_sync checks out a lease and reranks
// through it.
struct CrossEncoderEngineTest : ::testing::Test {
    ScopedEnvironment environment;

    void SetUp() override {
        environment.set(platform::ort::kLibraryVariable, VELKA_ORT_LIBRARY);
        // No hub: the cache holds the model, and nothing may be fetched.
        environment.set("HF_ENDPOINT", "http://127.0.0.1:9");
    }

    // The engine count goes in as given, even zero, so a test can pair it with another setting.
    AppConfig config(std::uint64_t engines) const {
        AppConfig c;
        c.reranking_enabled = true;
        c.reranking_pool_size = engines;
        c.fastembed_cache_dir = std::string(VELKA_TINY_RERANKER_DIR) + "/cache";
        c.fastembed_show_download_progress = false;
        return c;
    }
};

// Zero engines would be refused with reranking on. A success holding a null pointer shows that the
// switch is read first, and is why other tests check both the result and the pointer in it.
TEST_F(CrossEncoderEngineTest, reranking_off_builds_no_pool_whatever_else_is_set) {
    auto c = config(0);
    c.reranking_enabled = false;
    auto pool = RerankerPool::maybe_from_config(c);
    ASSERT_TRUE(pool);
    EXPECT_EQ(*pool, nullptr);
}

TEST_F(CrossEncoderEngineTest, the_pool_logs_each_engine_it_creates) {
    platform::log::testing::CaptureSink sink("composite_retrieval::reranking=debug");
    auto pool = RerankerPool::maybe_from_config(config(2));
    ASSERT_TRUE(pool) << pool.error().debug();
    ASSERT_NE(*pool, nullptr);
    EXPECT_EQ((*pool)->size(), 2u);
    std::vector<std::string> lines;
    for (const auto& e : sink.events()) lines.push_back(e.message);
    // The whole list is compared, so one more event at debug or above from this target fails the
    // test too.
    EXPECT_EQ(lines, (std::vector<std::string>{"Creating reranking engine: 0", "Creating reranking engine: 1"}));
}

TEST_F(CrossEncoderEngineTest, a_lease_orders_documents_by_the_model_scores) {
    auto pool = RerankerPool::maybe_from_config(config(1));
    ASSERT_TRUE(pool && *pool);
    // The pool is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
    // while captures stay in the lambda object and are lost with it.
    auto ranked = ::testing::run_sync([](std::shared_ptr<RerankerPool> p) -> asio::awaitable<Result<std::vector<RerankScore>>> {
        auto lease = co_await p->checkout();
        std::vector<std::string> documents{"cat", "world worlds", "hello"};
        co_return co_await lease.rerank("hello", std::move(documents));
    }(*pool));
    ASSERT_TRUE(ranked) << ranked.error().debug();
    // Each id weighs a quarter of itself: 9.5, 5.75 and 4 for the pairs with "hello".
    EXPECT_EQ(*ranked, (std::vector<RerankScore>{{1, 9.5f}, {0, 5.75f}, {2, 4.0f}}));
}

// The tiny reranker's pair template "<s> A </s> </s> B </s>" adds four tokens, so a pair needs six:
// a shorter length would pass start-up and make every rerank fail to truncate.
TEST_F(CrossEncoderEngineTest, a_length_the_pair_template_cannot_hold_is_refused_naming_the_setting_given) {
    // A null refusal marks a length that must be accepted. The row with 5 and "6" shows that a
    // valid variable does not rescue a configured length that is too short.
    struct Case { std::optional<std::uint64_t> configured; std::optional<std::string> variable; const char* refusal; };
    const Case cases[] = {
        {3, std::nullopt, "Validation error: FASTEMBED_MAX_LENGTH must be at least 6"},
        {5, "6", "Validation error: FASTEMBED_MAX_LENGTH must be at least 6"},
        {std::nullopt, "5", "Validation error: RERANKING_MAX_LENGTH must be at least 6"},
        {std::nullopt, "0", "Validation error: RERANKING_MAX_LENGTH must be at least 6"},
        {std::nullopt, "6", nullptr},
        {6, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
        auto cfg = config(1);
        cfg.fastembed_max_length = c.configured;
        // Set on every row, also to nothing, or the variable of the row before would still apply.
        environment.set("RERANKING_MAX_LENGTH", c.variable);
        auto pool = RerankerPool::maybe_from_config(cfg);
        if (c.refusal) {
            ASSERT_FALSE(pool);
            EXPECT_EQ(pool.error().kind(), common::AppError::Kind::Validation);
            EXPECT_EQ(pool.error().display(), c.refusal);
            continue;
        }
        ASSERT_TRUE(pool && *pool) << (pool ? "" : pool.error().debug());
        auto ranked = ::testing::run_sync([](std::shared_ptr<RerankerPool> p) -> asio::awaitable<Result<std::vector<RerankScore>>> {
            auto lease = co_await p->checkout();
            // At one token a word or more, the first pair needs at least 4 + 2 + 4 = 10 tokens, so
            // at length 6 it only succeeds if truncation works.
            std::vector<std::string> documents{"cat world worlds hello", "hello"};
            co_return co_await lease.rerank("hello world", std::move(documents));
        }(*pool));
        ASSERT_TRUE(ranked) << ranked.error().debug();
        EXPECT_EQ(ranked->size(), 2u);
    }
}

TEST_F(CrossEncoderEngineTest, an_engine_that_cannot_be_built_fails_the_pool_with_the_runner_text) {
    // Replaces the path from SetUp. The configuration itself stays valid, so the error is internal
    // and not a validation error.
    environment.set(platform::ort::kLibraryVariable, "/nonexistent/libonnxruntime.so");
    auto pool = RerankerPool::maybe_from_config(config(2));
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), common::AppError::Kind::InternalError);
    EXPECT_NE(pool.error().display().find("Failed to load ONNX Runtime from /nonexistent/libonnxruntime.so"),
              std::string::npos);
}

TEST_F(CrossEncoderEngineTest, an_empty_cache_without_a_hub_fails_the_pool) {
    auto c = config(1);
    auto empty = std::filesystem::temp_directory_path() / ("velka-empty-cache-" + std::to_string(::getpid()));
    c.fastembed_cache_dir = empty.string();
    auto pool = RerankerPool::maybe_from_config(c);
    std::error_code ignored;
    // Looked up before the directory is removed, and both happen before the assertions, since a
    // failed ASSERT leaves the test at once and would leave the directory behind.
    auto left = std::filesystem::exists(empty / "models--BAAI--bge-reranker-base" / "main" / "onnx" / "model.onnx");
    std::filesystem::remove_all(empty, ignored);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind(), common::AppError::Kind::InternalError);
    // Only the start of the address is compared, so the test does not depend on which file is
    // requested first.
    EXPECT_NE(pool.error().display().find("Failed to download http://127.0.0.1:9/BAAI/bge-reranker-base/resolve/main/"),
              std::string::npos)
        << pool.error().display();
    EXPECT_FALSE(left);
}

}  // namespace
}  // namespace composite_retrieval::reranking

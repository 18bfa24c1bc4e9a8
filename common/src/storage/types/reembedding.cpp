#include "common/storage/types/reembedding.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <random>

#include "common/storage/db.hpp"
#include "common/storage/types/embedding_failure.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/utils/embedding.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {

namespace {

// One row to re-embed: its key and the text its embedding is made from.
struct InputRow {
    std::string id;
    std::string input;

    static constexpr auto fields() { return std::tuple{id_field<InputRow>(), field("input", &InputRow::input)}; }
};

struct NewVector {
    std::string id;
    std::vector<float> embedding;
};

double random_fraction() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Up to four attempts, the waits before the retries scaled by a fresh random factor each.
asio::awaitable<Result<std::vector<float>>> embed_with_retries(const platform::openai::Client& ai,
                                                               const std::string& input, const std::string& model,
                                                               std::uint32_t dimensions,
                                                               const ReembeddingOptions& options) {
    for (std::size_t attempt = 0;; ++attempt) {
        auto vector = co_await utils::embedding::generate_embedding_with_params(ai, input, model, dimensions);
        if (vector) co_return std::move(*vector);
        if (attempt == options.retry_waits.size()) co_return std::unexpected(embedding_failure(std::move(vector.error())));
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options.retry_waits[attempt] * random_fraction());
        co_await sleep_for(wait);
    }
}

bool all_finite(const std::vector<float>& vector) {
    for (float component : vector)
        if (!std::isfinite(component)) return false;
    return true;
}

// The index and table names are the target's constants and the dimension the program's own
// number; every id and vector travels in $rows. The engine builds an index defined inside a
// transaction from what was committed before it, so the index is defined only after the
// vectors are committed (or in the same transaction as its removal, when there are none).
std::string batch_statement(const ReembeddingTarget& target, std::uint32_t dimensions, bool remove_index,
                            bool has_rows, bool define_index) {
    std::string text = "BEGIN TRANSACTION;";
    if (remove_index) text += fmt::format("REMOVE INDEX IF EXISTS {} ON TABLE {};", target.index, target.table);
    if (has_rows)
        text += "FOR $row IN $rows { UPDATE type::thing($table, $row.id) SET embedding = $row.embedding, "
                "updated_at = time::now(); };";
    if (define_index)
        text += fmt::format("DEFINE INDEX {} ON TABLE {} FIELDS embedding HNSW DIMENSION {};", target.index,
                            target.table, dimensions);
    text += "COMMIT TRANSACTION;";
    return text;
}

asio::awaitable<Result<void>> write_batch(const db::SurrealDbClient& db, const ReembeddingTarget& target,
                                          std::uint32_t dimensions, std::span<const NewVector> batch,
                                          bool remove_index, bool define_index) {
    surreal::Array rows;
    rows.reserve(batch.size());
    for (const auto& row : batch)
        rows.emplace_back(surreal::Object{{"id", row.id}, {"embedding", ValueCodec<std::vector<float>>::write(row.embedding)}});
    surreal::Object params{{"table", target.table}, {"rows", std::move(rows)}};
    auto text = batch_statement(target, dimensions, remove_index, !batch.empty(), define_index);
    auto answer = co_await db.query(std::move(text), std::move(params));
    co_return expect_all_ok(answer);
}

}  // namespace

asio::awaitable<Result<void>> reembed_table(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                            const ReembeddingTarget& target, std::string model,
                                            std::uint32_t dimensions, ReembeddingOptions options) {
    const auto log = target.log_target;
    platform::log::info(log, fmt::format("Starting re-embedding process for all {}. New dimensions: {}", target.records,
                                         dimensions));
    auto answer = co_await db.query(std::string(target.select_inputs));
    auto rows = take_all<InputRow>(answer, 0);
    if (!rows) co_return std::unexpected(std::move(rows.error()));

    if (rows->empty()) {
        platform::log::info(log, fmt::format("No {} to update. Just updating the idx", target.records));
        const std::span<const NewVector> no_rows;
        auto redefined = co_await write_batch(db, target, dimensions, no_rows, true, true);
        co_return redefined;
    }

    platform::log::info(log, fmt::format("Found {} {} to process.", rows->size(), target.many));
    platform::log::info(log, fmt::format("Generating new embeddings for all {}...", target.many));
    std::vector<NewVector> vectors;
    vectors.reserve(rows->size());
    for (auto& row : *rows) {
        auto vector = co_await embed_with_retries(ai, row.input, model, dimensions, options);
        if (!vector) co_return std::unexpected(std::move(vector.error()));
        if (vector->size() != dimensions) {
            auto message = fmt::format("CRITICAL: Generated embedding for {} {} has incorrect dimension ({}). Expected {}. Aborting.",
                                       target.one, row.id, vector->size(), dimensions);
            platform::log::error(log, message);
            co_return std::unexpected(AppError::internal(std::move(message)));
        }
        if (!all_finite(*vector)) {
            auto message = fmt::format("CRITICAL: Generated embedding for {} {} has a component that is not a finite number. Aborting.",
                                       target.one, row.id);
            platform::log::error(log, message);
            co_return std::unexpected(AppError::internal(std::move(message)));
        }
        vectors.push_back({std::move(row.id), std::move(*vector)});
    }

    platform::log::info(log, "Successfully generated all new embeddings.");
    platform::log::info(log, "Applying schema and data changes in a transaction...");
    const std::size_t batch_size = std::max<std::size_t>(1, options.batch_size);
    for (std::size_t start = 0; start < vectors.size(); start += batch_size) {
        std::span<const NewVector> batch(vectors.data() + start, std::min(batch_size, vectors.size() - start));
        auto written = co_await write_batch(db, target, dimensions, batch, start == 0, false);
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    const std::span<const NewVector> no_rows;
    auto indexed = co_await write_batch(db, target, dimensions, no_rows, false, true);
    if (!indexed) co_return std::unexpected(std::move(indexed.error()));
    platform::log::info(log, fmt::format("Re-embedding process for {} completed successfully.", target.records));
    co_return Result<void>{};
}

}  // namespace common::storage::types

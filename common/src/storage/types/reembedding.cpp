#include "common/storage/types/reembedding.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>
#include <cmath>
#include <random>
#include <set>

#include "common/storage/db.hpp"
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

// The staged vectors of a run live in a table of their own, keyed by [table, record key], so
// the records (and whatever reads them) never carry a second vector.
constexpr std::string_view kDropOtherRuns =
    "DELETE embedding_stage WHERE target = $table AND (model != $model OR dimensions != $dimensions);";
constexpr std::string_view kStagedKeys =
    "SELECT VALUE record FROM embedding_stage WHERE target = $table AND model = $model AND dimensions = $dimensions;";
constexpr std::string_view kStageBatch =
    "BEGIN TRANSACTION;"
    "FOR $row IN $rows { UPSERT type::thing('embedding_stage', [$table, $row.id]) CONTENT { target: $table, "
    "record: $row.id, model: $model, dimensions: $dimensions, embedding: $row.embedding }; };"
    "COMMIT TRANSACTION;";
constexpr std::string_view kVectorIndexes = "INFO FOR TABLE text_chunk; INFO FOR TABLE knowledge_entity;";
constexpr std::string_view kDropStage = "DELETE embedding_stage WHERE target = $table;";

// Refuses the switch when a row would keep a vector of another length (one written while the
// run embedded): the index could not be defined over it.
constexpr std::string_view kStrayRows = "Rows of another dimension were written during the re-embedding";

// Kept in place of the old index: the vectors move in one statement of one transaction with the
// index's removal. The index and table names are the target's constants; ids and vectors stay in
// the stage table and never become query text.
std::string switch_statement(const ReembeddingTarget& target) {
    return fmt::format(
        "BEGIN TRANSACTION;"
        "REMOVE INDEX IF EXISTS {0} ON TABLE {1};"
        "FOR $staged IN (SELECT record, embedding FROM embedding_stage WHERE target = $table AND model = $model "
        "AND dimensions = $dimensions) {{ UPDATE type::thing($table, $staged.record) SET embedding = $staged.embedding, "
        "updated_at = time::now(); }};"
        "IF (SELECT VALUE id FROM type::table($table) WHERE array::len(embedding) != $dimensions LIMIT 1) != [] "
        "{{ THROW \"{2}\"; }};"
        "COMMIT TRANSACTION;",
        target.index, target.table, kStrayRows);
}

// The engine builds an index defined inside a transaction from what was committed before that
// transaction, so the index is defined only once the moved vectors are committed. The dimension
// is the program's own number.
std::string define_statement(const ReembeddingTarget& target, std::uint32_t dimensions) {
    return fmt::format("DEFINE INDEX IF NOT EXISTS {} ON TABLE {} FIELDS embedding HNSW DIMENSION {};", target.index,
                       target.table, dimensions);
}

// A re-embedding that meets rows of another dimension at its switch embeds those and tries again,
// this many times in all.
constexpr int kSwitchAttempts = 3;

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
        if (attempt == options.retry_waits.size()) co_return std::unexpected(std::move(vector.error()));
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options.retry_waits[attempt] * random_fraction());
        co_await sleep_for(wait);
    }
}

bool all_finite(const std::vector<float>& vector) {
    for (float component : vector)
        if (!std::isfinite(component)) return false;
    return true;
}

// What one run of one table shares between its steps.
struct Run {
    const db::SurrealDbClient& db;
    const platform::openai::Client& ai;
    const ReembeddingTarget& target;
    std::string model;
    std::uint32_t dimensions;
    ReembeddingOptions options;

    surreal::Object params() const {
        return surreal::Object{{"table", target.table}, {"model", model}, {"dimensions", std::int64_t{dimensions}}};
    }

    asio::awaitable<Result<void>> send(std::string_view text, surreal::Object bound) const {
        auto answer = co_await db.query(text, std::move(bound));
        co_return expect_all_ok(answer);
    }

    // The keys whose vector for this model and dimension is staged already (by an earlier,
    // interrupted run among others).
    asio::awaitable<Result<std::set<std::string>>> staged_keys() const {
        auto answer = co_await db.query(kStagedKeys, params());
        auto value = statement_value(answer, 0);
        if (!value) co_return std::unexpected(std::move(value.error()));
        std::set<std::string> keys;
        if (const auto* list = (*value)->as_array())
            for (const auto& key : *list)
                if (const auto* text = key.as_text()) keys.insert(*text);
        co_return keys;
    }

    // Every row of the table without a staged vector.
    asio::awaitable<Result<std::vector<InputRow>>> unstaged_rows(const std::set<std::string>& staged) const {
        auto answer = co_await db.query(std::string(target.select_inputs));
        auto rows = take_all<InputRow>(answer, 0);
        if (!rows) co_return std::unexpected(std::move(rows.error()));
        std::erase_if(*rows, [&](const InputRow& row) { return staged.contains(row.id); });
        co_return std::move(*rows);
    }

    asio::awaitable<Result<NewVector>> embed(InputRow row) const {
        auto vector = co_await embed_with_retries(ai, row.input, model, dimensions, options);
        if (!vector) co_return std::unexpected(std::move(vector.error()));
        std::string fault;
        if (vector->size() != dimensions)
            fault = fmt::format("has incorrect dimension ({}). Expected {}", vector->size(), dimensions);
        else if (!all_finite(*vector))
            fault = "has a component that is not a finite number";
        if (!fault.empty()) {
            auto message = fmt::format("CRITICAL: Generated embedding for {} {} {}. Aborting.", target.one, row.id, fault);
            platform::log::error(target.log_target, message);
            co_return std::unexpected(AppError::internal(std::move(message)));
        }
        co_return NewVector{std::move(row.id), std::move(*vector)};
    }

    asio::awaitable<Result<void>> stage(const std::vector<NewVector>& batch) const {
        surreal::Array rows;
        rows.reserve(batch.size());
        for (const auto& row : batch)
            rows.emplace_back(
                surreal::Object{{"id", row.id}, {"embedding", ValueCodec<std::vector<float>>::write(row.embedding)}});
        auto bound = params();
        bound.append("rows", std::move(rows));
        co_return co_await send(kStageBatch, std::move(bound));
    }

    // Embeds the rows one at a time and stages them in batches; every committed batch survives
    // an interruption. The old vectors and their index serve searches meanwhile.
    asio::awaitable<Result<void>> embed_and_stage(std::vector<InputRow> rows) const {
        const std::size_t batch_size = std::max<std::size_t>(1, options.batch_size);
        std::vector<NewVector> batch;
        for (auto& row : rows) {
            auto vector = co_await embed(std::move(row));
            if (!vector) co_return std::unexpected(std::move(vector.error()));
            batch.push_back(std::move(*vector));
            if (batch.size() < batch_size) continue;
            auto staged = co_await stage(batch);
            if (!staged) co_return staged;
            batch.clear();
        }
        if (batch.empty()) co_return Result<void>{};
        co_return co_await stage(batch);
    }
};

}  // namespace

asio::awaitable<Result<bool>> vector_indexes_at(const db::SurrealDbClient& db, std::uint32_t dimensions) {
    auto answer = co_await db.query(std::string(kVectorIndexes));
    const auto wanted = fmt::format("HNSW DIMENSION {}", dimensions);
    for (auto [statement, index] : {std::pair{0, "idx_embedding_chunks"}, std::pair{1, "idx_embedding_entities"}}) {
        auto info = statement_value(answer, statement);
        if (!info) co_return std::unexpected(std::move(info.error()));
        const auto* definition = (**info)["indexes"][index].as_text();
        if (!definition) co_return false;
        auto at = definition->find(wanted);
        if (at == std::string::npos) co_return false;
        // "DIMENSION 8" is not "DIMENSION 80".
        auto end = at + wanted.size();
        if (end < definition->size() && std::isdigit(static_cast<unsigned char>((*definition)[end]))) co_return false;
    }
    co_return true;
}

asio::awaitable<Result<void>> reembed_table(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                            const ReembeddingTarget& target, std::string model,
                                            std::uint32_t dimensions, ReembeddingOptions options) {
    const auto log = target.log_target;
    const Run run{db, ai, target, std::move(model), dimensions, options};
    platform::log::info(log, fmt::format("Starting re-embedding process for all {}. New dimensions: {}", target.records,
                                         dimensions));
    // Vectors staged for another model or size belong to a run that was overtaken.
    if (auto dropped = co_await run.send(kDropOtherRuns, run.params()); !dropped) co_return dropped;

    bool nothing_stored = false;
    for (int attempt = 1;; ++attempt) {
        auto staged = co_await run.staged_keys();
        if (!staged) co_return std::unexpected(std::move(staged.error()));
        auto rows = co_await run.unstaged_rows(*staged);
        if (!rows) co_return std::unexpected(std::move(rows.error()));

        if (attempt == 1 && rows->empty() && staged->empty()) {
            nothing_stored = true;
            platform::log::info(log, fmt::format("No {} to update. Just updating the idx", target.records));
        } else if (attempt == 1) {
            platform::log::info(log, fmt::format("Found {} {} to process.", rows->size(), target.many));
            if (!staged->empty())
                platform::log::info(log, fmt::format("Resuming: {} {} have their new embedding already.",
                                                     staged->size(), target.many));
            platform::log::info(log, fmt::format("Generating new embeddings for all {}...", target.many));
        }
        auto done = co_await run.embed_and_stage(std::move(*rows));
        if (!done) co_return done;
        if (attempt == 1 && !nothing_stored) {
            platform::log::info(log, "Successfully generated all new embeddings.");
            platform::log::info(log, "Applying schema and data changes in a transaction...");
        }
        auto switch_text = switch_statement(target);
        auto switched = co_await run.send(switch_text, run.params());
        if (switched) break;
        bool stray = switched.error().display().find(kStrayRows) != std::string::npos;
        if (!stray || attempt == kSwitchAttempts) co_return switched;
        platform::log::info(log, fmt::format("{}; embedding those too.", kStrayRows));
    }

    auto define_text = define_statement(target, dimensions);
    if (auto defined = co_await run.send(define_text, {}); !defined) co_return defined;
    if (auto dropped = co_await run.send(kDropStage, run.params()); !dropped) co_return dropped;
    if (!nothing_stored)
        platform::log::info(log, fmt::format("Re-embedding process for {} completed successfully.", target.records));
    co_return Result<void>{};
}

}  // namespace common::storage::types

/*
 * Moves chunks and entities to a new embedding model in two phases. stage_embeddings computes the
 * vectors of one table into embedding_stage, so live rows and indexes stay as they are and an
 * interrupted run can continue. switch_embeddings then copies the staged vectors into both tables
 * and records the new model in one transaction, after which the indexes are defined for the new
 * dimension. The text stored beside each vector shows whether a row was edited since; such rows
 * make the switch roll back, are embedded, and the switch is tried again.
 */
#include "common/storage/types/reembedding.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <map>
#include <random>
#include <string_view>

#include "common/storage/db.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/utils/embedding.hpp"
#include "platform/log/log.hpp"

namespace common::storage::types {

namespace {

// What differs between the tables: names, the text a row's embedding is made from (a SurrealQL
// expression over the row), and the nouns of the log lines ("Found 3 chunks to process.").
struct ReembeddingTarget {
    std::string_view table;
    std::string_view index;
    // Evaluated both when rows are read for embedding and when the switch looks at them, so a
    // staged text and a live one can be compared directly.
    std::string_view input;
    std::string_view log_target;
    std::string_view records;  // "text chunks"
    std::string_view one;      // "chunk"
    std::string_view many;     // "chunks"
};

constexpr ReembeddingTarget kChunks{
    .table = "text_chunk",
    .index = "idx_embedding_chunks",
    .input = "chunk",
    .log_target = "common::storage::types::text_chunk",
    .records = "text chunks",
    .one = "chunk",
    .many = "chunks",
};

// The input has to give the same text as KnowledgeEntity::embedding_input; otherwise an entity's
// vector would depend on whether it came from a patch or from a re-embedding.
constexpr ReembeddingTarget kEntities{
    .table = "knowledge_entity",
    .index = "idx_embedding_entities",
    .input = "string::concat('name: ', name, ', description: ', description, ', type: ', entity_type)",
    .log_target = "common::storage::types::knowledge_entity",
    .records = "knowledge entities",
    .one = "entity",
    .many = "entities",
};

// The switch covers both tables at once, since one model setting serves them.
constexpr std::array kTargets{&kChunks, &kEntities};

const ReembeddingTarget& target_of(ReembeddingTable table) {
    return table == ReembeddingTable::Chunks ? kChunks : kEntities;
}

// One row to re-embed: its key and the text its embedding is made from.
struct InputRow {
    std::string id;
    std::string input;

    static constexpr auto fields() { return std::tuple{id_field<InputRow>(), field("input", &InputRow::input)}; }
};

struct StagedInput {
    std::string record;
    std::string input;

    static constexpr auto fields() {
        return std::tuple{field("record", &StagedInput::record), field("input", &StagedInput::input)};
    }
};

// The text travels with the vector, because the switch applies a vector only to a row that still
// has this text.
struct NewVector {
    std::string id;
    std::string input;
    std::vector<float> embedding;
};

// The staged vectors of a run live in a table of their own, keyed by [table, record key], so
// the records (and whatever reads them) never carry a second vector.
constexpr std::string_view kDropOtherRuns =
    "DELETE embedding_stage WHERE target = $table AND (model != $model OR dimensions != $dimensions);";
constexpr std::string_view kStagedInputs =
    "SELECT record, input FROM embedding_stage WHERE target = $table AND model = $model AND dimensions = $dimensions;";
// The key holds the table and record but not the model, so a row has at most one staged vector and
// UPSERT replaces that of an earlier text. The transaction makes a batch count as a whole or not
// at all.
constexpr std::string_view kStageBatch =
    "BEGIN TRANSACTION;"
    "FOR $row IN $rows { UPSERT type::thing('embedding_stage', [$table, $row.id]) CONTENT { target: $table, "
    "record: $row.id, input: $row.input, model: $model, dimensions: $dimensions, embedding: $row.embedding }; };"
    "COMMIT TRANSACTION;";

// The refusals of the switch, thrown inside its transaction.
constexpr std::string_view kStrayRows = "Rows with an older embedding were written during the re-embedding";
// refusal_of searches the error texts for these words, so neither refusal may contain the other.
constexpr std::string_view kNotHeld = "The re-embedding is held by another program";

constexpr std::string_view kStopped = "The re-embedding passed to another program";

// A switch that meets rows written meanwhile embeds those and tries again, this many times in all.
constexpr int kSwitchAttempts = 10;

std::string select_inputs(const ReembeddingTarget& target) {
    return fmt::format("SELECT id, {} AS input FROM {};", target.input, target.table);
}

// The table, index and input names are the targets' constants and the dimension the program's
// own number; ids and vectors stay in the stage table and never become query text.
std::string switch_statement(std::uint32_t dimensions) {
    // The lease is tested first, so a program that lost it changes nothing. $at is taken once and
    // serves as the mark of this switch: a row it updated carries exactly this time.
    std::string text =
        "BEGIN TRANSACTION;"
        "IF (SELECT VALUE worker_id FROM ONLY reembedding:current) != $worker { THROW \"" +
        std::string(kNotHeld) + "\"; };LET $at = time::now();";
    // The index goes first, as it would refuse vectors of another dimension. A row is updated only
    // while its text equals the staged one: if "a" was staged and the row now says "b", it keeps
    // its old updated_at, the check after the loop finds it and the THROW rolls everything back,
    // the index removal included. Rows added since staging are found in the same way.
    for (const auto* target : kTargets)
        text += fmt::format(
            "REMOVE INDEX IF EXISTS {0} ON TABLE {1};"
            "FOR $staged IN (SELECT record, input, embedding FROM embedding_stage WHERE target = '{1}' AND model = "
            "$model AND dimensions = $dimensions) {{ UPDATE type::thing('{1}', $staged.record) SET embedding = "
            "$staged.embedding, updated_at = $at WHERE {2} = $staged.input; }};"
            "IF (SELECT VALUE id FROM {1} WHERE updated_at != $at LIMIT 1) != [] {{ THROW \"{3}\"; }};",
            target->index, target->table, target->input, kStrayRows);
    // Settings and vectors change in one commit, so no reader sees the new model with old vectors.
    // Deleting the lease and the stage here ends the run.
    text +=
        "UPDATE system_settings:current SET embedding_model = $model, embedding_dimensions = $dimensions;"
        "DELETE reembedding:current;"
        "DELETE embedding_stage;"
        "COMMIT TRANSACTION;";
    // These run after the transaction. If it was refused, the old indexes are still there and IF
    // NOT EXISTS leaves them alone.
    for (const auto* target : kTargets)
        text += fmt::format("DEFINE INDEX IF NOT EXISTS {} ON TABLE {} FIELDS embedding HNSW DIMENSION {};",
                            target->index, target->table, dimensions);
    return text;
}

double random_fraction() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    // An error such as a cancelled timer just ends the wait early; redirect_error keeps it from
    // being thrown.
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Up to four attempts, the waits before the retries scaled by a fresh random factor each.
asio::awaitable<Result<std::vector<float>>> embed_with_retries(const platform::openai::Client& ai,
                                                               const std::string& input, const std::string& model,
                                                               std::uint32_t dimensions,
                                                               const ReembeddingOptions& options) {
    for (std::size_t attempt = 0;; ++attempt) {
        auto vector = co_await utils::embedding::embedding_of_any_length(ai, input, model, dimensions);
        if (vector) co_return std::move(*vector);
        // The number of waits sets the number of retries: with three waits, attempts 0 to 3 run
        // and the failure of attempt 3 is returned.
        if (attempt == options.retry_waits.size()) co_return std::unexpected(std::move(vector.error()));
        // The factor lies between 0 and 1, so a wait of 2 s with 0.25 becomes 500 ms.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options.retry_waits[attempt] * random_fraction());
        co_await sleep_for(wait);
    }
}

bool all_finite(const std::vector<float>& vector) {
    for (float component : vector)
        if (!std::isfinite(component)) return false;
    return true;
}

// What the staging of one table shares between its steps.
struct Run {
    // The references have to outlive the Run, and the Run each of its coroutines, which read its
    // members after suspending.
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

    // Every row of the table whose text has no vector of this model and dimension staged yet (an
    // earlier, interrupted run may have staged some; a row edited since needs one anew). `staged`
    // tells how many rows have theirs already.
    asio::awaitable<Result<std::vector<InputRow>>> unstaged_rows(std::size_t* staged = nullptr) const {
        auto bound = params();
        auto staged_answer = co_await db.query(kStagedInputs, std::move(bound));
        auto staged_rows = take_all<StagedInput>(staged_answer, 0);
        if (!staged_rows) co_return std::unexpected(std::move(staged_rows.error()));
        std::map<std::string, std::string> staged_input;
        for (auto& row : *staged_rows) staged_input.emplace(std::move(row.record), std::move(row.input));

        const auto select = select_inputs(target);
        auto answer = co_await db.query(select);
        auto rows = take_all<InputRow>(answer, 0);
        if (!rows) co_return std::unexpected(std::move(rows.error()));
        // Drops the rows that are done. A row staged as "a" that now reads "b" stays in the list,
        // and its new vector later replaces the staged one.
        std::erase_if(*rows, [&](const InputRow& row) {
            auto found = staged_input.find(row.id);
            return found != staged_input.end() && found->second == row.input;
        });
        if (staged) *staged = staged_input.size();
        co_return std::move(*rows);
    }

    asio::awaitable<Result<NewVector>> embed(InputRow row) const {
        auto vector = co_await embed_with_retries(ai, row.input, model, dimensions, options);
        if (!vector) co_return std::unexpected(std::move(vector.error()));
        std::string fault;
        // A wrong size, a NaN or an infinity ends the run without a retry; only failed requests
        // are retried.
        if (vector->size() != dimensions)
            fault = fmt::format("has incorrect dimension ({}). Expected {}", vector->size(), dimensions);
        else if (!all_finite(*vector))
            fault = "has a component that is not a finite number";
        if (!fault.empty()) {
            auto message = fmt::format("CRITICAL: Generated embedding for {} {} {}. Aborting.", target.one, row.id, fault);
            platform::log::error(target.log_target, message);
            co_return std::unexpected(AppError::internal(std::move(message)));
        }
        co_return NewVector{std::move(row.id), std::move(row.input), std::move(*vector)};
    }

    asio::awaitable<Result<void>> stage(const std::vector<NewVector>& batch) const {
        surreal::Array rows;
        rows.reserve(batch.size());
        for (const auto& row : batch)
            rows.emplace_back(surreal::Object{{"id", row.id},
                                              {"input", row.input},
                                              {"embedding", ValueCodec<std::vector<float>>::write(row.embedding)}});
        auto bound = params();
        bound.append("rows", std::move(rows));
        co_return co_await send(kStageBatch, std::move(bound));
    }

    // Embeds the rows one at a time and stages them in batches; every committed batch survives
    // an interruption.
    asio::awaitable<Result<void>> embed_and_stage(std::vector<InputRow> rows) const {
        // Zero counts as one. With a size of 2, five rows are committed as 2, 2 and a last 1.
        const std::size_t batch_size = std::max<std::size_t>(1, options.batch_size);
        std::vector<NewVector> batch;
        for (auto& row : rows) {
            // Looked at before each row. Vectors of a batch not yet full are lost on a stop or an
            // error and are computed again by the next run.
            if (options.stopped && *options.stopped) co_return std::unexpected(AppError::processing(std::string(kStopped)));
            auto vector = co_await embed(std::move(row));
            if (!vector) co_return std::unexpected(std::move(vector.error()));
            batch.push_back(std::move(*vector));
            if (batch.size() < batch_size) continue;
            auto staged = co_await stage(batch);
            if (!staged) co_return staged;
            batch.clear();
        }
        // Also the way out for an empty list of rows or a count that fills the last batch exactly.
        if (batch.empty()) co_return Result<void>{};
        co_return co_await stage(batch);
    }
};

// Which refusal of the switch an answer carries, if any. Every statement is looked at: a refused
// transaction leaves the old indexes, and a definition after it may fail too.
enum class Refusal { None, StrayRows, NotHeld, Other };

// Not held wins over everything and returns at once; stray rows win over other errors, whatever
// their order. This matters because the remaining statements of a refused transaction fail too,
// with texts that count as Other.
Refusal refusal_of(const QueryAnswer& answer) {
    if (!answer) return Refusal::Other;
    auto refusal = Refusal::None;
    for (const auto& entry : *answer) {
        if (entry.ok()) continue;
        const auto* text = entry.result.as_text();
        if (text && text->find(kNotHeld) != std::string::npos) return Refusal::NotHeld;
        if (text && text->find(kStrayRows) != std::string::npos) refusal = Refusal::StrayRows;
        else if (refusal == Refusal::None) refusal = Refusal::Other;
    }
    return refusal;
}

}  // namespace

// Calling it again with the same model and dimension continues from the vectors already staged;
// another model or dimension starts over for this table.
asio::awaitable<Result<void>> stage_embeddings(const db::SurrealDbClient& db, const platform::openai::Client& ai,
                                               ReembeddingTable table, std::string model, std::uint32_t dimensions,
                                               ReembeddingOptions options) {
    const auto& target = target_of(table);
    const auto log = target.log_target;
    const Run run{db, ai, target, std::move(model), dimensions, options};
    platform::log::info(log, fmt::format("Starting re-embedding process for all {}. New dimensions: {}", target.records,
                                         dimensions));
    // Vectors staged for another model or size belong to a run that was given up.
    auto bound = run.params();
    if (auto dropped = co_await run.send(kDropOtherRuns, std::move(bound)); !dropped) co_return dropped;

    std::size_t staged = 0;
    auto rows = co_await run.unstaged_rows(&staged);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // No rows left and nothing staged means an empty table. With staged vectors and no rows left,
    // the steps below still run and embed nothing.
    if (rows->empty() && staged == 0) {
        platform::log::info(log, fmt::format("No {} to update. Just updating the idx", target.records));
        co_return Result<void>{};
    }
    platform::log::info(log, fmt::format("Found {} {} to process.", rows->size(), target.many));
    if (staged != 0)
        platform::log::info(log, fmt::format("Resuming: {} {} have their new embedding already.", staged, target.many));
    platform::log::info(log, fmt::format("Generating new embeddings for all {}...", target.many));
    if (auto done = co_await run.embed_and_stage(std::move(*rows)); !done) co_return done;
    platform::log::info(log, "Successfully generated all new embeddings.");
    co_return Result<void>{};
}

// The worker_id has to be the one in the lease record. Returns Switched after a commit, LeaseLost
// when the lease is not held by this worker, and otherwise an error.
asio::awaitable<Result<SwitchOutcome>> switch_embeddings(const db::SurrealDbClient& db,
                                                         const platform::openai::Client& ai, std::string model,
                                                         std::uint32_t dimensions, std::string worker_id,
                                                         ReembeddingOptions options) {
    const auto text = switch_statement(dimensions);
    surreal::Object params{
        {"model", model}, {"dimensions", std::int64_t{dimensions}}, {"worker", std::move(worker_id)}};
    for (int attempt = 1;; ++attempt) {
        for (const auto* target : kTargets)
            platform::log::info(target->log_target, "Applying schema and data changes in a transaction...");
        auto answer = co_await db.query(text, params);
        auto refusal = refusal_of(answer);
        if (refusal == Refusal::None) {
            for (const auto* target : kTargets)
                platform::log::info(target->log_target, fmt::format("Re-embedding process for {} completed successfully.",
                                                                    target->records));
            co_return SwitchOutcome::Switched;
        }
        if (refusal == Refusal::NotHeld) co_return SwitchOutcome::LeaseLost;
        // An answer that gave a refusal has a failed request or statement in it, so expect_all_ok
        // is sure to return an error here. The tenth refusal for stray rows ends in the same way.
        if (refusal == Refusal::Other || attempt == kSwitchAttempts)
            co_return std::unexpected(std::move(expect_all_ok(answer).error()));

        // Rows written while the run embedded: theirs too, then the switch once more.
        for (const auto* target : kTargets) {
            const Run run{db, ai, *target, model, dimensions, options};
            auto rows = co_await run.unstaged_rows();
            if (!rows) co_return std::unexpected(std::move(rows.error()));
            if (rows->empty()) continue;
            platform::log::info(target->log_target,
                                fmt::format("{} {} were written during the re-embedding; embedding those too.",
                                            rows->size(), target->many));
            // The new vectors are only staged; the next attempt of the loop applies them together
            // with all the others.
            if (auto done = co_await run.embed_and_stage(std::move(*rows)); !done)
                co_return std::unexpected(std::move(done.error()));
        }
    }
}

}  // namespace common::storage::types

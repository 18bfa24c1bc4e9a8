// The retried persistence transactions of the persist stage. Each is one constant text with
// bound parameters; every statement's status is read, so a statement that failed fails the
// transaction, and only the engine's commit conflict is sent again.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/storage/types/embedding_model.hpp"
#include "common/storage/types/query_answer.hpp"
#include "common/storage/types/source_release.hpp"
#include "ingestion_pipeline/pipeline/stages.hpp"
#include "platform/text/unicode.hpp"

namespace ingestion_pipeline::pipeline {

namespace {

namespace log = platform::log;
namespace surreal = platform::surreal;

constexpr std::string_view kTarget = "ingestion_pipeline::pipeline::stages";
constexpr std::string_view kConflictText = "Failed to commit transaction due to a read or write conflict";

// Every write and clean-up of an attempt first checks, inside its transaction, that the task is
// still there and still this attempt's: the worker and the attempt number its claim left on the
// row. Deleting a job (or an account with its tasks) stops its writes, and so does another
// worker's takeover of a lapsed lease, whose attempt owns everything under the source id from then.
#define VELKA_TASK_GONE "the ingestion task no longer exists, so nothing of it is stored"
#define VELKA_TASK_TAKEN "the ingestion task is held by another attempt, so this one stores nothing more"
#define VELKA_TASK_GUARD \
    "IF $task_id != NONE { " \
    "LET $attempt_holder = (SELECT VALUE [worker_id, attempts] FROM ONLY type::thing('ingestion_task', $task_id)); " \
    "IF $attempt_holder = NONE { THROW '" VELKA_TASK_GONE "'; }; " \
    "IF $attempt_holder != [$worker_id, $attempt] { THROW '" VELKA_TASK_TAKEN "'; }; };\n"

constexpr std::string_view kTaskGone = VELKA_TASK_GONE;
constexpr std::string_view kTaskTaken = VELKA_TASK_TAKEN;

// One INSERT of the whole batch: the engine writes the rows in one pass, where a loop of CREATEs
// costs it a statement per row. A row whose id exists already fails the statement, and the
// statement writes all of its rows or none.
constexpr std::string_view kStoreChunks = "BEGIN TRANSACTION;\n" VELKA_TASK_GUARD VELKA_EMBEDDING_MODEL_GUARD
                                          "INSERT INTO text_chunk $chunks RETURN NONE;\nCOMMIT TRANSACTION;";

constexpr std::string_view kStoreContent =
    "BEGIN TRANSACTION;\n" VELKA_TASK_GUARD "INSERT INTO text_content $content RETURN NONE;\nCOMMIT TRANSACTION;";

// An edge is written only between entities that exist, so a similar entity deleted meanwhile
// leaves no edge pointing at nothing.
constexpr std::string_view kStoreGraph = "BEGIN TRANSACTION;\n" VELKA_TASK_GUARD
                                         "IF array::len($entities) > 0 {\n" VELKA_EMBEDDING_MODEL_GUARD "};" R"(
INSERT INTO knowledge_entity $entities RETURN NONE;
LET $relationships = $relationships;
FOR $relationship IN $relationships {
LET $in_node = type::thing('knowledge_entity', $relationship.in);
LET $out_node = type::thing('knowledge_entity', $relationship.out);
IF record::exists($in_node) AND record::exists($out_node) {
RELATE $in_node->relates_to->$out_node CONTENT {
id: type::thing('relates_to', $relationship.id),
metadata: $relationship.metadata
};
};
};
COMMIT TRANSACTION;)";

constexpr std::string_view kClearSource = "BEGIN TRANSACTION;\n" VELKA_TASK_GUARD VELKA_RELEASE_SOURCE_RECORDS
    "DELETE type::thing('text_content', $source_id) WHERE user_id = $user_id;\nCOMMIT TRANSACTION;";

constexpr std::string_view kRemoveChunks = "BEGIN TRANSACTION;\n" VELKA_TASK_GUARD
    "DELETE text_chunk WHERE source_id = $source_id AND user_id = $user_id RETURN NONE;\nCOMMIT TRANSACTION;";

// A content stored whole keeps its records.
constexpr std::string_view kReleaseUnfinishedSource =
    "BEGIN TRANSACTION;\n"
    "IF !record::exists(type::thing('text_content', $source_id)) {\n" VELKA_RELEASE_SOURCE_RECORDS
    "};\nCOMMIT TRANSACTION;";

#undef VELKA_TASK_GUARD
#undef VELKA_TASK_TAKEN
#undef VELKA_TASK_GONE

// The written form, keyed by the record id of its table.
template <class T>
surreal::Value keyed_record(const T& record) {
    auto written = common::storage::types::to_stored(record);
    surreal::Object row;
    row.append("id", surreal::RecordId(std::string(T::table_name), surreal::Value(record.id)));
    for (auto& [key, value] : *written.as_object())
        if (key != "id") row.append(key, value);
    return row;
}

// Binds what the task guard compares; without an attempt the guard checks nothing.
void bind_attempt(surreal::Object& params, const std::optional<TaskAttempt>& attempt) {
    params.append("task_id", attempt ? surreal::Value(attempt->task_id) : surreal::Value::none());
    params.append("worker_id", attempt ? surreal::Value(attempt->worker_id) : surreal::Value::none());
    params.append("attempt", attempt ? surreal::Value(static_cast<std::int64_t>(attempt->attempt)) : surreal::Value::none());
}

surreal::Value relationship_value(const types::KnowledgeRelationship& relationship) {
    surreal::Object out;
    out.append("id", relationship.id);
    out.append("in", relationship.in);
    out.append("out", relationship.out);
    out.append("metadata", common::storage::types::to_stored(relationship.metadata));
    return out;
}

// Sends the text until it commits, a failure other than a commit conflict comes, or the tries
// are used up; the parameters are built once and shared by every try.
asio::awaitable<Result<void>> retried_transaction(const SurrealDbClient& db, const IngestionConfig& config,
                                                  std::string_view text, const surreal::Object& params,
                                                  std::string_view conflict_message) {
    auto wait = std::chrono::milliseconds(config.store_initial_backoff_ms);
    const auto tries = std::max<std::uint64_t>(config.store_max_attempts, 1);
    for (std::uint64_t attempt = 1;; ++attempt) {
        std::string query_text(text);
        auto answer = co_await db.query(std::move(query_text), params);
        auto written = common::storage::types::expect_all_ok(answer);
        if (written) co_return Result<void>{};
        if (!is_retryable_conflict(written.error()) || attempt >= tries) co_return std::unexpected(written.error());
        log::warn(kTarget, conflict_message, {{"attempt", attempt}});
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        wait = std::min(wait * 2, std::chrono::milliseconds(config.store_max_backoff_ms));
    }
}

}  // namespace

TaskAttempt TaskAttempt::of(const types::IngestionTask& task) {
    return TaskAttempt{task.id, task.worker_id.value_or(""), task.attempts};
}

bool is_retryable_conflict(const AppError& error) {
    return error.kind() == AppError::Kind::Database && error.display().find(kConflictText) != std::string::npos;
}

bool is_refused_attempt(const AppError& error) {
    if (error.kind() != AppError::Kind::Database) return false;
    auto text = error.display();
    return text.find(kTaskGone) != std::string::npos || text.find(kTaskTaken) != std::string::npos;
}

asio::awaitable<Result<void>> clear_source(const SurrealDbClient& db, std::string source_id, std::string user_id,
                                           const TaskAttempt& attempt) {
    surreal::Object params{{"source_id", std::move(source_id)}, {"user_id", std::move(user_id)}};
    bind_attempt(params, attempt);
    IngestionConfig defaults;
    co_return co_await retried_transaction(db, defaults, kClearSource, params,
                                           "Transient SurrealDB conflict while clearing earlier records; retrying");
}

asio::awaitable<Result<void>> release_unfinished_source(const SurrealDbClient& db, std::string source_id,
                                                        std::string user_id) {
    surreal::Object params{{"source_id", std::move(source_id)}, {"user_id", std::move(user_id)}};
    IngestionConfig defaults;
    co_return co_await retried_transaction(db, defaults, kReleaseUnfinishedSource, params,
                                           "Transient SurrealDB conflict while clearing earlier records; retrying");
}

asio::awaitable<Result<void>> store_chunk_batch(const SurrealDbClient& db, const IngestionConfig& config,
                                                const std::vector<types::TextChunk>& chunks,
                                                const types::EmbeddingModel& embedded_with,
                                                std::optional<TaskAttempt> attempt) {
    surreal::Array list;
    list.reserve(chunks.size());
    for (const auto& chunk : chunks) list.push_back(keyed_record(chunk));
    surreal::Object params{{"chunks", std::move(list)}};
    bind_attempt(params, attempt);
    types::bind_embedding_model(params, embedded_with);
    co_return co_await retried_transaction(db, config, kStoreChunks, params,
                                           "Transient SurrealDB conflict while storing chunks; retrying");
}

asio::awaitable<Result<std::uint64_t>> store_text_chunks(const SurrealDbClient& db, const PipelineServices& services,
                                                         const TaskAttempt& attempt, const types::TextContent& content,
                                                         const IngestionConfig& config) {
    bool wrote = false;
    bool write_failed = false;
    const ChunkBatchWriter write = [&](std::vector<types::TextChunk> batch,
                                       const types::EmbeddingModel& embedded_with) -> asio::awaitable<Result<void>> {
        for (const auto& chunk : batch)
            log::debug(kTarget, "chunk persisted",
                       {{"task_id", attempt.task_id},
                        {"chunk_id", chunk.id},
                        {"chunk_len", platform::text::code_point_count(chunk.chunk)}});
        auto written = co_await store_chunk_batch(db, config, batch, embedded_with, attempt);
        if (!written) {
            write_failed = true;
            co_return std::unexpected(std::move(written.error()));
        }
        wrote = true;
        co_return Result<void>{};
    };
    auto count = co_await services.write_text_chunks(content, config.chunk_min_chars, config.chunk_max_chars,
                                                     config.chunk_insert_batch_size, write);
    if (!count && wrote && !write_failed) {
        // An embedding failed after earlier batches went in; a failed chunking keeps nothing. Only
        // this attempt's chunks are under the source while the task is still its own.
        surreal::Object params{{"source_id", content.id}, {"user_id", content.user_id}};
        bind_attempt(params, attempt);
        auto removed = co_await retried_transaction(db, config, kRemoveChunks, params,
                                                    "Transient SurrealDB conflict while clearing earlier records; retrying");
        if (!removed && is_refused_attempt(removed.error())) co_return std::unexpected(std::move(removed.error()));
        if (!removed)
            log::warn(kTarget, "chunks of a failed chunking could not be removed",
                      {{"task_id", attempt.task_id}, {"error", removed.error().display()}});
    }
    co_return count;
}

asio::awaitable<Result<void>> store_graph_entities(const SurrealDbClient& db, const IngestionConfig& config,
                                                   std::vector<types::KnowledgeEntity> entities,
                                                   std::vector<types::KnowledgeRelationship> relationships,
                                                   const types::EmbeddingModel& embedded_with,
                                                   std::optional<TaskAttempt> attempt) {
    surreal::Array entity_list;
    entity_list.reserve(entities.size());
    for (const auto& entity : entities) entity_list.push_back(keyed_record(entity));
    surreal::Array relationship_list;
    relationship_list.reserve(relationships.size());
    for (const auto& relationship : relationships) relationship_list.push_back(relationship_value(relationship));
    surreal::Object params{{"entities", std::move(entity_list)}, {"relationships", std::move(relationship_list)}};
    bind_attempt(params, attempt);
    types::bind_embedding_model(params, embedded_with);
    co_return co_await retried_transaction(db, config, kStoreGraph, params,
                                           "Transient SurrealDB conflict while storing graph data; retrying");
}

asio::awaitable<Result<void>> store_content(const SurrealDbClient& db, const types::TextContent& content,
                                            const TaskAttempt& attempt) {
    surreal::Object params{{"content", keyed_record(content)}};
    bind_attempt(params, attempt);
    auto answer = co_await db.query(std::string(kStoreContent), params);
    co_return common::storage::types::expect_all_ok(answer);
}

}  // namespace ingestion_pipeline::pipeline

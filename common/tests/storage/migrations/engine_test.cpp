// The migrations on the real engine: each test opens its own private in-memory database.

#include "common/storage/migrations/surreal_database.hpp"


#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/storage/migrations/plan.hpp"
#include "common/storage/types/user.hpp"
#include "platform/log/testing.hpp"
#include "platform/surreal/json.hpp"
#include "testing/database.hpp"

namespace common::storage::migrations {
namespace {

using nlohmann::ordered_json;
namespace surreal = platform::surreal;

// After the transactions: the stored embedding size, then one definition per vector index.
constexpr int kVectorIndexQueries = 3;

// Field order aside.
nlohmann::json unordered(const ordered_json& value) { return nlohmann::json::parse(value.dump()); }

// Blocks until one coroutine finishes and hands back its value or rethrows its exception, so the
// test bodies can stay synchronous. Not for use inside a coroutine on the same context, since it
// drives that context itself.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    // The client keeps reading its connection, so the context never runs out of work: run it
    // until this task is done.
    std::optional<T> result;
    // Written by the completion handler below, which runs on this thread from within run_one(), so
    // neither the pointer nor the flag needs a lock.
    std::exception_ptr failure;
    bool done = false;
    // The result goes through an optional because T need not be default-constructible. The lambda
    // captures locals by reference, which holds because this function does not return normally
    // before the handler has set done.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
                   [&](std::exception_ptr e) { failure = e, done = true; });
    // An io_context that has stopped returns from run_one() at once until it is restarted, and the
    // same context serves many calls of this helper in one test.
    io.restart();
    while (!done && io.run_one() > 0) {}
    // Checked before the result is read: when the task threw, the optional was not filled.
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// Counts what reaches the database, so a test can see one transaction per migration.
class RecordingDatabase final : public MigrationDatabase {
public:
    // Keeps only a reference, so the wrapped database has to outlive this object.
    explicit RecordingDatabase(MigrationDatabase& inner) : inner_(inner) {}
    asio::awaitable<QueryAnswer> query(std::string_view text, std::span<const QueryParam> params) override {
        // Counted before the call is forwarded, so a query that fails is counted too.
        ++queries;
        for (const auto& param : params) {
            // The runner sends script_name with the transaction of a migration, so the collected
            // values are the migrations sent, in sending order. Queries without that parameter
            // only raise the count.
            if (param.name == "script_name") script_names.push_back(param.value);
        }
        // The text and the parameters are views passed straight on, so the caller's storage has to
        // stay alive until the awaited answer arrives.
        co_return co_await inner_.query(text, params);
    }
    int queries = 0;
    std::vector<std::string> script_names;

private:
    MigrationDatabase& inner_;
};

// Gives each test an empty in-memory database, a migration database on top of it and helpers that
// read back what the migrations left. No migration has run when a test body starts, so a test can
// first store old records or apply only part of the bundle.
class MigrationsOnEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = run(io_, surreal::Client::open(io_.get_executor(), "memory", {"root", "root"}, "test", "test"));
        // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
        // client_ and db_ without checking them.
        ASSERT_TRUE(opened.has_value()) << opened.error().debug();
        // The client is moved to its final place before db_ is built from it; building db_ from
        // the local variable would tie it to an object that ends with this function.
        client_.emplace(std::move(*opened));
        db_.emplace(*client_);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, in which case there is no client to close.
        if (client_) client_->close();
    }

    // Without an argument this applies the bundle the program ships. Tests that need a broken
    // migration pass a copy of that list with one more file at the end.
    MigrationResult<void> apply(std::span<const BundleFile> files = migrations_dir()) {
        return run(io_, apply_migrations(*db_, files));
    }

    // The statement results of `text` as JSON; the test fails on a statement error.
    std::vector<ordered_json> query(const std::string& text) {
        auto answer = run(io_, db_->query(text, {}));
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
        // function returning void.
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error());
        std::vector<ordered_json> values;
        if (!answer) return values;
        for (const auto& statement : *answer) {
            EXPECT_TRUE(statement.ok) << text << ": " << statement.error;
            // The value is kept for a failed statement as well, so the position in the result
            // still matches the position of the statement in the text.
            values.push_back(statement.value);
        }
        return values;
    }
    // For a text with a single statement. If the request as a whole failed, the vector is empty
    // and at(0) throws, which ends the test as a failure instead of reading past the end.
    ordered_json one(const std::string& text) { return query(text).at(0); }

    std::vector<std::string> recorded_names() {
        std::vector<std::string> names;
        for (const auto& name : one("SELECT VALUE script_name FROM script_migration;")) names.push_back(name);
        // The SELECT has no ORDER BY, so the names are sorted here to make comparisons independent
        // of the order in which the engine returns them.
        std::ranges::sort(names);
        return names;
    }

    // Left in bundle order on purpose of comparison: matching it against the sorted
    // recorded_names() therefore also requires the bundle to be in ascending name order.
    static std::vector<std::string> bundle_names() {
        auto bundle = read_bundle(migrations_dir());
        std::vector<std::string> names;
        for (const auto& migration : bundle->migrations) names.push_back(migration.name);
        return names;
    }

    // Runs the first `count` migrations as the runner would, to stand for an older program.
    void apply_first(std::size_t count) {
        auto bundle = read_bundle(migrations_dir());
        ASSERT_TRUE(bundle.has_value());
        // An empty list of applied names makes the plan cover the whole bundle from its first
        // migration, so index i below is the migration at position i.
        auto plan = plan_migrations(*bundle, std::vector<std::string>{});
        ASSERT_TRUE(plan.has_value());
        for (std::size_t i = 0; i < count; ++i) {
            // The text refers to its own name through this bound parameter, so each transaction
            // has to be sent with the name from the same plan entry.
            std::vector<QueryParam> params{{"script_name", *(*plan)[i].script_name}};
            auto answer = run(io_, db_->query((*plan)[i].text, params));
            ASSERT_TRUE(answer.has_value()) << answer.error();
            // A request can succeed while a statement inside it fails, so both levels are checked.
            // A failed assertion leaves only this helper, not the test that called it.
            for (const auto& statement : *answer) ASSERT_TRUE(statement.ok) << statement.error;
        }
    }

    // Declaration order matters: members are destroyed in reverse, so the database goes before the
    // client it was built from, and the client before the context whose executor it uses.
    asio::io_context io_;
    std::optional<surreal::Client> client_;
    std::optional<SurrealMigrationDatabase> db_;
};

// Pins the end state of the whole bundle: tables, indexes, field types, seeded settings and
// recorded names. A migration that adds or drops an index on a listed table has to be matched by a
// change to the lists here.
TEST_F(MigrationsOnEngine, new_database_ends_with_the_whole_schema) {
    auto applied = apply();
    ASSERT_TRUE(applied.has_value()) << applied.error().message;

    auto info = one("INFO FOR DB;");
    for (const char* table : {"analytics", "conversation", "file", "ingestion_task", "knowledge_entity", "message",
                              "relates_to", "scratchpad", "script_migration", "system_settings", "text_chunk",
                              "text_content", "user"}) {
        EXPECT_TRUE(info["tables"].contains(table)) << table;
    }
    // No table of this name may remain once the whole bundle has run.
    EXPECT_FALSE(info["tables"].contains("job"));
    EXPECT_EQ(info["analyzers"].size(), 2u);
    EXPECT_TRUE(info["analyzers"].contains("app_default_fts_analyzer"));
    EXPECT_TRUE(info["analyzers"].contains("app_en_fts_analyzer"));
    ASSERT_TRUE(info["accesses"].contains("account"));
    const std::string access = info["accesses"]["account"];
    EXPECT_NE(access.find("SIGNIN"), std::string::npos);
    // The access definition must let existing accounts sign in but contain no sign-up clause, so
    // records cannot be created through it.
    EXPECT_EQ(access.find("SIGNUP"), std::string::npos);

    struct TableIndexes {
        const char* table;
        std::vector<std::string> indexes;
    };
    // Each list is the complete set of indexes of its table in ascending order. The names read
    // back are sorted and compared for equality, so an extra index fails the test just as a
    // missing one does.
    const TableIndexes expected[] = {
        {"user", {"user_api_key_idx", "user_email_idx"}},
        {"text_content",
         {"text_content_category_idx", "text_content_created_at_idx", "text_content_fts_category_idx",
          "text_content_fts_context_idx", "text_content_fts_file_name_idx", "text_content_fts_text_idx",
          "text_content_fts_url_idx", "text_content_fts_url_title_idx", "text_content_user_created_at_idx",
          "text_content_user_id_idx"}},
        {"text_chunk", {"idx_embedding_chunks", "text_chunk_created_at_idx", "text_chunk_fts_chunk_idx",
                        "text_chunk_source_id_idx", "text_chunk_user_created_at_idx", "text_chunk_user_id_idx"}},
        {"knowledge_entity",
         {"idx_embedding_entities", "knowledge_entity_created_at_idx", "knowledge_entity_entity_type_idx",
          "knowledge_entity_fts_description_idx", "knowledge_entity_fts_name_idx", "knowledge_entity_source_id_idx",
          "knowledge_entity_user_created_at_idx", "knowledge_entity_user_id_idx"}},
        {"relates_to", {"relates_to_metadata_source_id_idx", "relates_to_metadata_user_id_idx"}},
        {"file", {"file_user_id_idx", "file_user_sha256_idx"}},
        {"ingestion_task", {"idx_ingestion_task_created", "idx_ingestion_task_state_sched",
                            "idx_ingestion_task_status", "idx_ingestion_task_user", "ingestion_task_user_state_idx"}},
        {"conversation", {"conversation_created_at_idx", "conversation_user_created_at_idx", "conversation_user_id_idx"}},
        {"message", {"message_conversation_id_idx", "message_updated_at_idx"}},
        {"scratchpad", {"scratchpad_archived_idx", "scratchpad_updated_idx", "scratchpad_user_archived_idx",
                        "scratchpad_user_idx"}},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.table);
        auto table = one(std::string("INFO FOR TABLE ") + row.table + ";");
        std::vector<std::string> names;
        for (const auto& [name, definition] : table["indexes"].items()) names.push_back(name);
        std::ranges::sort(names);
        EXPECT_EQ(names, row.indexes);
    }
    // Only the presence of the task fields is checked here; the values they take for old records
    // are covered by legacy_records_are_converted.
    auto task_fields = one("INFO FOR TABLE ingestion_task;")["fields"];
    for (const char* field : {"state", "attempts", "max_attempts", "scheduled_at", "locked_at", "lease_duration_secs",
                              "worker_id", "error_code", "error_message", "last_error_at", "priority"}) {
        EXPECT_TRUE(task_fields.contains(field)) << field;
    }
    // The old status object has to be optional, since converted tasks carry their state in the
    // separate fields and no longer have a status.
    EXPECT_NE(std::string(task_fields["status"]).find("option<object>"), std::string::npos);
    EXPECT_NE(std::string(one("INFO FOR TABLE user;")["fields"]["created_at"]).find("TYPE datetime"), std::string::npos);

    // ONLY makes the engine return the record itself and not an array holding it, so the fields
    // can be read directly from the result.
    auto settings = one("SELECT * OMIT id FROM ONLY system_settings:current;");
    EXPECT_EQ(settings["registrations_enabled"], true);
    EXPECT_EQ(settings["require_email_verification"], false);
    EXPECT_EQ(settings["query_model"], "gpt-4o-mini");
    EXPECT_EQ(settings["processing_model"], "gpt-4o-mini");
    EXPECT_EQ(settings["image_processing_model"], "gpt-4o-mini");
    EXPECT_EQ(settings["embedding_model"], "text-embedding-3-small");
    EXPECT_EQ(settings["embedding_dimensions"], 1536);
    EXPECT_EQ(settings["voice_processing_model"], "whisper-1");
    const std::string query_prompt = settings["query_system_prompt"];
    const std::string ingestion_prompt = settings["ingestion_system_prompt"];
    const std::string image_prompt = settings["image_processing_prompt"];
    EXPECT_TRUE(query_prompt.starts_with("You are a knowledgeable assistant"));
    EXPECT_TRUE(query_prompt.ends_with("doesn't contain information about [topic]\""));
    // The start and end checks say nothing about the middle of a prompt. The number of line breaks
    // catches lines lost or joined when the text is carried through the migration file and its
    // string escapes.
    EXPECT_EQ(std::ranges::count(query_prompt, '\n'), 18);
    EXPECT_TRUE(ingestion_prompt.ends_with("9. A new relationship MUST include a newly created KnowledgeEntity."));
    EXPECT_EQ(std::ranges::count(ingestion_prompt, '\n'), 30);
    EXPECT_TRUE(image_prompt.ends_with("\n\n Respond directly with the analysis."));
    EXPECT_EQ(std::ranges::count(image_prompt, '\n'), 5);

    // Equality of ordered_json also compares the order of the keys, so the expected text lists
    // them in the order the engine returns them. Comparisons that should not depend on it go
    // through unordered().
    EXPECT_EQ(one("SELECT page_loads, visitors FROM ONLY analytics:current;"),
              ordered_json::parse(R"({"page_loads": 0, "visitors": 0})"));
    EXPECT_EQ(recorded_names(), bundle_names());
}

TEST_F(MigrationsOnEngine, second_start_adds_no_record_and_changes_no_data) {
    ASSERT_TRUE(apply().has_value());
    // Four statements, hence the four results asserted below. The migration records are ordered by
    // name so that two runs of the same text can be compared directly.
    const std::string snapshot =
        "SELECT * FROM script_migration ORDER BY script_name; SELECT * FROM system_settings; "
        "SELECT * FROM analytics; INFO FOR DB;";
    auto before = query(snapshot);
    ASSERT_EQ(before.size(), 4u);
    RecordingDatabase recording(*db_);
    auto again = run(io_, apply_migrations(recording));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // With nothing pending the start costs five queries: one for the applied names, one for the
    // definitions and the three for the vector indexes.
    EXPECT_EQ(recording.queries, 2 + kVectorIndexQueries);  // the applied names, the definitions once
    EXPECT_TRUE(recording.script_names.empty());
    // Comparing whole records, not just counts, also shows that seeded rows were not written a
    // second time with other values.
    EXPECT_EQ(query(snapshot), before);
}

TEST_F(MigrationsOnEngine, database_with_six_recorded_receives_exactly_the_rest) {
    // The first six run outside the recorder, so the recorder sees only what the start under test
    // sends.
    apply_first(6);
    ASSERT_EQ(recorded_names().size(), 6u);
    RecordingDatabase recording(*db_);
    auto applied = run(io_, apply_migrations(recording));
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    auto all = bundle_names();
    // Both the content and the order matter: the seventh migration has to be the first one sent,
    // and none of the first six may appear.
    EXPECT_EQ(recording.script_names, std::vector<std::string>(all.begin() + 6, all.end()));
    // One read of the applied names, one query per pending migration and three for the vector
    // indexes. A bundle of 20, for example, would give 1 + 14 + 3 = 18. The separate definitions
    // query of a start with nothing pending is not part of this sum.
    EXPECT_EQ(recording.queries, 1 + static_cast<int>(all.size()) - 6 + kVectorIndexQueries);  // one transaction each
    EXPECT_EQ(recorded_names(), all);
}

// Indexes added by a later migration must hold the rows stored before it, or a user's counts and
// listings would silently leave those rows out.
TEST_F(MigrationsOnEngine, an_index_added_to_a_populated_table_holds_the_rows_stored_before_it) {
    // Stops one migration short of the end, so the rows below are stored before the last one runs.
    // This exercises the case only while the index comes from the last migration of the bundle; if
    // an earlier one defined it, the rows would be indexed as they are inserted.
    apply_first(bundle_names().size() - 1);
    query("CREATE text_content:a1 SET user_id = 'alice', text = 't', category = 'c', created_at = d'2026-12-01T00:00:00Z', updated_at = d'2026-12-01T00:00:00Z';"
          "CREATE text_content:a2 SET user_id = 'alice', text = 't', category = 'c', created_at = d'2026-12-20T00:00:00Z', updated_at = d'2026-12-20T00:00:00Z';"
          "CREATE text_content:a3 SET user_id = 'alice', text = 't', category = 'c', created_at = d'2026-12-21T00:00:00Z', updated_at = d'2026-12-21T00:00:00Z';"
          "CREATE text_content:b1 SET user_id = 'bob', text = 't', category = 'c', created_at = d'2026-12-21T00:00:00Z', updated_at = d'2026-12-21T00:00:00Z';");
    ASSERT_TRUE(apply().has_value());
    ASSERT_TRUE(one("INFO FOR TABLE text_content;")["indexes"].contains("text_content_user_created_at_idx"));
    // Of alice's three rows, those of 20 and 21 December pass the limit and the one of 1 December
    // does not; bob's row is excluded by the user. That leaves 2, all of them stored before the
    // index existed.
    auto since = one("SELECT count() AS count FROM text_content WHERE user_id = 'alice' "
                     "AND created_at >= d'2026-12-15T00:00:00Z' GROUP ALL;");
    EXPECT_EQ(since.dump(), R"([{"count":2}])");
}

TEST_F(MigrationsOnEngine, failing_migration_keeps_the_earlier_ones_and_records_nothing_of_its_own) {
    std::vector<BundleFile> files(migrations_dir().begin(), migrations_dir().end());
    // The name sorts after the real migrations, so they have run by the time this one is reached.
    // It then fails because an earlier migration already created analytics:current.
    files.push_back({"migrations/20991231_235959_seed_again.surql", "CREATE analytics:current CONTENT { page_loads: 5, visitors: 5 };\n"});
    auto failed = apply(files);
    ASSERT_FALSE(failed.has_value());
    // The generic transaction error comes first and the cause follows on the next line. Without
    // the second part, an operator could not tell which statement broke the transaction.
    EXPECT_TRUE(failed.error().message.starts_with(
        "The query was not executed due to a failed transaction\nDatabase record `analytics:current` already exists"))
        << failed.error().message;
    EXPECT_EQ(recorded_names(), bundle_names());
    // Still the seeded 0 and not the 5 of the failed migration.
    EXPECT_EQ(one("SELECT VALUE page_loads FROM ONLY analytics:current;"), 0);

    // The next start retries it, and it fails the same way.
    auto retried = apply(files);
    ASSERT_FALSE(retried.has_value());
    // An equal message shows that the first failure left nothing behind that changes the outcome
    // of the next start.
    EXPECT_EQ(retried.error().message, failed.error().message);
}

TEST_F(MigrationsOnEngine, migration_that_does_not_parse_fails_with_the_parse_error) {
    std::vector<BundleFile> files(migrations_dir().begin(), migrations_dir().end());
    // Incomplete on purpose: a table definition without a name is rejected by the parser, before
    // any statement could run.
    files.push_back({"migrations/20991231_235959_broken.surql", "DEFINE TABLE;\n"});
    auto failed = apply(files);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message.find("Parse error"), std::string::npos) << failed.error().message;
    // The earlier migrations were sent as transactions of their own, so a text that cannot be
    // parsed does not take them back.
    EXPECT_EQ(recorded_names(), bundle_names());
}

TEST_F(MigrationsOnEngine, recorded_migration_is_refused_when_run_again) {
    // Has to come first: the refusal tested below depends on the record that this run leaves for
    // the first migration.
    ASSERT_TRUE(apply().has_value());
    // What a second program that read the names before the first committed would send.
    auto bundle = read_bundle(migrations_dir());
    auto plan = plan_migrations(*bundle, std::vector<std::string>{});
    std::vector<QueryParam> params{{"script_name", *(*plan)[0].script_name}};
    auto answer = run(io_, db_->query((*plan)[0].text, params));
    // The request itself succeeds; the refusal appears only in the outcomes of the statements,
    // which is why they are collected and turned into one text below.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    std::vector<StatementOutcome> outcomes;
    for (const auto& statement : *answer) outcomes.push_back({statement.ok, statement.error});
    // The guard is inside the transaction, so it holds even for a program whose plan was made from
    // an outdated list of names.
    EXPECT_NE(transaction_failure_text(outcomes).find("Migration 20250503_215025_initial_setup has already been applied"),
              std::string::npos);
    EXPECT_EQ(recorded_names(), bundle_names());
}

// Each record stored here stands for one branch of the conversions, and the checks below follow
// record by record. The records are created before any migration runs, so their fields are stored
// as written, including timestamps that are still strings.
TEST_F(MigrationsOnEngine, legacy_records_are_converted) {
    query(R"(
CREATE text_content:legacy CONTENT { text: "t", category: "c", user_id: "u", instructions: "note",
    created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z" };
CREATE text_content:both CONTENT { text: "t", category: "c", user_id: "u", instructions: "newer", context: "kept",
    created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z" };
CREATE ingestion_task:running CONTENT { content: {}, user_id: "u", created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-02T00:00:00Z", status: { name: "InProgress", attempts: 2, last_attempt: d"2025-03-01T10:00:00Z" } };
CREATE ingestion_task:running_unstamped CONTENT { content: {}, user_id: "u", created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-02T00:00:00Z", status: { name: "InProgress" } };
CREATE ingestion_task:failed CONTENT { content: {}, user_id: "u", created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-02T00:00:00Z", status: { name: "Error", message: "model timed out" } };
CREATE ingestion_task:odd CONTENT { content: {}, user_id: "u", created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-02T00:00:00Z", status: { name: "Sleeping" } };
CREATE ingestion_task:created CONTENT { content: {}, user_id: "u", created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-02T00:00:00Z", status: { name: "Created" } };
CREATE ingestion_task:leased CONTENT { content: {}, user_id: "u", created_at: "2025-01-01T00:00:00Z",
    updated_at: "2025-01-02T00:00:00Z", status: { name: "Created" }, state: "Reserved", worker_id: "" };
CREATE conversation:stamped CONTENT { user_id: "u", title: "x", created_at: "2025-01-02T03:04:05Z",
    updated_at: "2025-01-02T03:04:05Z" };
CREATE conversation:unstamped CONTENT { user_id: "u", title: "x", created_at: "", updated_at: "2025-01-02T03:04:05Z" };
CREATE user:plain_key CONTENT { email: "plain@example.com", password: "h", anonymous: false, admin: false, timezone: "UTC",
    api_key: "vk_0123456789abcdef0123456789abcdef", created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z" };
CREATE user:hashed_key CONTENT { email: "hashed@example.com", password: "h", anonymous: false, admin: false, timezone: "UTC",
    api_key: "811bfdef5895b979260f90016f5eda0215e14caad12c4e9eeb815ead8a8f4c89",
    created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z" };
CREATE user:no_key CONTENT { email: "none@example.com", password: "h", anonymous: false, admin: false, timezone: "UTC",
    created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z" };
CREATE user:odd_key CONTENT { email: "odd@example.com", password: "h", anonymous: false, admin: false, timezone: "UTC",
    api_key: "vk_not-a-key", created_at: "2025-01-01T00:00:00Z", updated_at: "2025-01-01T00:00:00Z" };
CREATE system_settings:current CONTENT { registrations_enabled: false, require_email_verification: false,
    query_model: "my-model", processing_model: "my-model", query_system_prompt: "q", ingestion_system_prompt: "i" };
)");
    // Taken before the migrations run, as a lower bound for the time they write into tasks that
    // have no stamp of their own.
    auto started = time(nullptr);
    auto applied = apply();
    ASSERT_TRUE(applied.has_value()) << applied.error().message;

    // The old instructions move to context and the old field is emptied, which reads back as null
    // inside the array.
    EXPECT_EQ(one("SELECT VALUE [context, instructions] FROM ONLY text_content:legacy;"),
              ordered_json::parse(R"(["note", null])"));
    // Where both were stored, the note in instructions wins.
    EXPECT_EQ(one("SELECT VALUE [context, instructions] FROM ONLY text_content:both;"),
              ordered_json::parse(R"(["newer", null])"));

    // A key stored in the clear becomes its digest, as keys are stored now; others stay as they are.
    EXPECT_EQ(one("SELECT VALUE api_key FROM ONLY user:plain_key;"),
              common::storage::types::api_key_digest("vk_0123456789abcdef0123456789abcdef"));
    // A value already in digest form must not be digested again, or its owner's key would stop
    // matching.
    EXPECT_EQ(one("SELECT VALUE api_key FROM ONLY user:hashed_key;"),
              "811bfdef5895b979260f90016f5eda0215e14caad12c4e9eeb815ead8a8f4c89");
    EXPECT_EQ(one("SELECT VALUE api_key FROM ONLY user:no_key;"), nullptr);
    // The prefix alone does not make a value a key: what follows it here does not have the form of
    // the key above, so the value is left alone.
    EXPECT_EQ(one("SELECT VALUE api_key FROM ONLY user:odd_key;"), "vk_not-a-key");

    // Datetimes read back as RFC 3339 text; fields that are NONE are left out.
    const std::string fields =
        "SELECT state, attempts, max_attempts, lease_duration_secs, priority, scheduled_at, locked_at, "
        "error_message, worker_id, error_code, status FROM ONLY ";
    // The attempts come from the old status, and its last_attempt becomes both scheduled_at and
    // locked_at. The remaining numbers are defaults. The status is selected too, and its absence
    // from the result shows that the old object was removed.
    auto running = one(fields + "ingestion_task:running;");
    EXPECT_EQ(unordered(running), nlohmann::json::parse(R"({"state": "Processing", "attempts": 2, "max_attempts": 3,
        "lease_duration_secs": 300, "priority": 0, "scheduled_at": "2025-03-01T10:00:00Z",
        "locked_at": "2025-03-01T10:00:00Z"})"));
    auto unstamped = one("SELECT state, attempts, scheduled_at = locked_at AS same, "
                         "time::unix(scheduled_at) AS at FROM ONLY ingestion_task:running_unstamped;");
    EXPECT_EQ(unstamped["state"], "Processing");
    // The old status held no count, but a task in progress must have been tried at least once, so
    // it gets 1 where the unknown status below gets 0.
    EXPECT_EQ(unstamped["attempts"], 1);
    EXPECT_EQ(unstamped["same"], true);
    // Without a last_attempt both times are set to the moment of the migration. Five seconds of
    // slack allow for rounding to whole seconds and small clock differences.
    EXPECT_GE(unstamped["at"].get<std::int64_t>(), started - 5);
    // An old error becomes a dead letter with its attempts set to the maximum of 3, and the
    // message is kept. It is scheduled at its updated_at, 2 January, and the last_error_at checked
    // next takes the same time.
    EXPECT_EQ(unordered(one(fields + "ingestion_task:failed;")), nlohmann::json::parse(R"({"state": "DeadLetter", "attempts": 3,
        "max_attempts": 3, "lease_duration_secs": 300, "priority": 0, "scheduled_at": "2025-01-02T00:00:00Z",
        "error_message": "model timed out"})"));
    EXPECT_EQ(one("SELECT VALUE last_error_at FROM ONLY ingestion_task:failed;"), "2025-01-02T00:00:00Z");
    // A status name the conversion does not know falls back to Pending with no attempts, so the
    // task is not lost.
    EXPECT_EQ(one("SELECT VALUE [state, attempts] FROM ONLY ingestion_task:odd;"), ordered_json::parse(R"(["Pending", 0])"));
    // A task that was never started is scheduled at its created_at, 1 January, and not at its
    // updated_at of 2 January, unlike the failed task above.
    EXPECT_EQ(one("SELECT VALUE [state, scheduled_at] FROM ONLY ingestion_task:created;"),
              ordered_json::parse(R"(["Pending", "2025-01-01T00:00:00Z"])"));
    // This record already had a state of its own, and it wins: the old status Created would
    // otherwise have turned it into Pending. Its missing fields are still filled with defaults.
    EXPECT_EQ(unordered(one(fields + "ingestion_task:leased;")), nlohmann::json::parse(R"({"state": "Reserved", "attempts": 0,
        "max_attempts": 3, "lease_duration_secs": 300, "priority": 0, "scheduled_at": "2025-01-02T00:00:00Z"})"));
    // The new state index answers for the converted records.
    std::vector<std::string> pending;
    for (const auto& key : one("SELECT VALUE record::id(id) FROM ingestion_task WHERE state = 'Pending';")) {
        pending.push_back(key);
    }
    std::ranges::sort(pending);
    // The leased task must not appear, as its state stayed Reserved. The list is sorted because
    // the query sets no order.
    EXPECT_EQ(pending, (std::vector<std::string>{"created", "odd"}));

    // A datetime reads back as the same text as the string it came from, so the type is asked for
    // explicitly; the text alone would not show that a conversion took place.
    EXPECT_EQ(one("SELECT VALUE [type::is::datetime(created_at), created_at] FROM ONLY conversation:stamped;"),
              ordered_json::parse(R"([true, "2025-01-02T03:04:05Z"])"));
    // The two timestamps are converted independently: created_at stays as stored while updated_at
    // of the same record still becomes a datetime.
    EXPECT_EQ(one("SELECT VALUE [created_at, type::is::datetime(updated_at)] FROM ONLY conversation:unstamped;"),
              ordered_json::parse(R"(["", true])"));

    auto settings = one("SELECT * OMIT id FROM ONLY system_settings:current;");
    // Seeding must not overwrite an existing settings record: false was stored here, where a new
    // database gets true.
    EXPECT_EQ(settings["registrations_enabled"], false);
    EXPECT_EQ(settings["query_model"], "my-model");
    EXPECT_EQ(settings["query_system_prompt"], "q");
    EXPECT_EQ(settings["embedding_dimensions"], 1536);  // filled where it was missing
    EXPECT_EQ(settings["voice_processing_model"], "whisper-1");
}

TEST_F(MigrationsOnEngine, unparsable_timestamp_stops_start_up_and_keeps_the_record) {
    // Not a timestamp in any form, so the conversion of this field raises an error instead of
    // leaving the value alone.
    query(R"(CREATE conversation:bad CONTENT { user_id: "u", title: "x", created_at: "yesterday",
        updated_at: "2025-01-02T03:04:05Z" };)");
    auto failed = apply();
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message.starts_with("The query was not executed due to a failed transaction\n"))
        << failed.error().message;
    auto all = bundle_names();
    auto fix = std::ranges::find(all, "20250921_120004_fix_datetime_fields");
    // The range ends just before the failing migration: those ahead of it stay recorded, while it
    // and everything after it are missing.
    EXPECT_EQ(recorded_names(), std::vector<std::string>(all.begin(), fix));
    EXPECT_EQ(one("SELECT VALUE [created_at, updated_at] FROM ONLY conversation:bad;"),
              ordered_json::parse(R"(["yesterday", "2025-01-02T03:04:05Z"])"));
}

TEST_F(MigrationsOnEngine, unique_indexes_refuse_duplicates_per_user_files_and_emails) {
    ASSERT_TRUE(apply().has_value());
    const std::string file =
        "CREATE file CONTENT { created_at: time::now(), updated_at: time::now(), sha256: 'abc', path: 'p', "
        "file_name: 'f', mime_type: 'text/plain', user_id: $user };";
    // Each call stores the same sha256 and changes only the user, so the outcome depends on the
    // pair of user and digest. True means that both the request and its single statement
    // succeeded.
    auto create_file = [&](const char* user) {
        std::vector<QueryParam> params{{"user", user}};
        auto answer = run(io_, db_->query(file, params));
        return answer.has_value() && answer->size() == 1 && answer->front().ok;
    };
    EXPECT_TRUE(create_file("alice"));
    EXPECT_TRUE(create_file("bob"));
    // The second file of alice with digest 'abc' is refused, while bob could store the same one
    // above.
    EXPECT_FALSE(create_file("alice"));

    const std::string user =
        "CREATE user CONTENT { created_at: time::now(), updated_at: time::now(), email: 'a@example.com', "
        "password: 'h', anonymous: false, admin: false, timezone: 'UTC' };";
    auto first = run(io_, db_->query(user, {}));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->front().ok) << first->front().error;
    auto second = run(io_, db_->query(user, {}));
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->front().ok);
    // The name of the index in the error shows that the duplicate email was the reason, and not
    // some other constraint on the table.
    EXPECT_NE(second->front().error.find("user_email_idx"), std::string::npos) << second->front().error;
}

TEST_F(MigrationsOnEngine, redefined_vector_index_keeps_its_dimension) {
    ASSERT_TRUE(apply().has_value());
    // Only the index changes here; the stored setting remains at the seeded 1536. The next start
    // therefore sees a difference between the two and has to leave the index as it is.
    query("REMOVE INDEX idx_embedding_chunks ON text_chunk;"
          "DEFINE INDEX idx_embedding_chunks ON text_chunk FIELDS embedding HNSW DIMENSION 768;");
    ASSERT_TRUE(apply().has_value());
    const std::string index = one("INFO FOR TABLE text_chunk;")["indexes"]["idx_embedding_chunks"];
    EXPECT_NE(index.find("DIMENSION 768"), std::string::npos) << index;
}

// A start between the switch of a re-embedding to new vectors and the definition of their index.
TEST_F(MigrationsOnEngine, a_missing_vector_index_is_defined_at_the_stored_dimension) {
    ASSERT_TRUE(apply().has_value());
    // Builds a vector of exactly 768 numbers, a 1 followed by 767 zeros, to match the dimension
    // stored below.
    std::string vector = "[1";
    for (int i = 1; i < 768; ++i) vector += ",0";
    vector += "]";
    // The chunk is stored while no vector index exists, so the start has to define the index over
    // a row that is already there.
    query("REMOVE INDEX idx_embedding_chunks ON text_chunk;"
          "UPDATE system_settings:current SET embedding_dimensions = 768;"
          "CREATE text_chunk:one SET source_id = 's', chunk = 'c', user_id = 'u', embedding = " + vector +
          ", created_at = time::now(), updated_at = time::now();");

    auto started = apply();
    ASSERT_TRUE(started.has_value()) << started.error().message;
    auto indexes = one("INFO FOR TABLE text_chunk;")["indexes"];
    ASSERT_TRUE(indexes.contains("idx_embedding_chunks"));
    const std::string index = indexes["idx_embedding_chunks"];
    EXPECT_NE(index.find("DIMENSION 768"), std::string::npos) << index;
    const std::string entities = one("INFO FOR TABLE knowledge_entity;")["indexes"]["idx_embedding_entities"];
    // The stored dimension, now 768, is used only for an index that is missing. The one on
    // entities exists and keeps its 1536, even though it no longer matches the setting.
    EXPECT_NE(entities.find("DIMENSION 1536"), std::string::npos) << "an existing index is kept: " << entities;
    // Asks for the single nearest neighbour with a search breadth of 40, the form that is answered
    // from the HNSW index. Finding the row shows that the index was filled with the earlier data
    // and not just defined.
    auto found = one("SELECT VALUE id FROM text_chunk WHERE embedding <|1,40|> " + vector + ";");
    EXPECT_EQ(found.size(), 1u) << found.dump();
}

TEST_F(MigrationsOnEngine, a_vector_index_that_cannot_be_defined_warns_and_the_start_goes_on) {
    ASSERT_TRUE(apply().has_value());
    // The stored vector has 3 numbers while the setting asks for 1536, so the index cannot be
    // built over this row.
    query("REMOVE INDEX idx_embedding_chunks ON text_chunk;"
          "CREATE text_chunk:one SET source_id = 's', chunk = 'c', user_id = 'u', embedding = [1, 0, 0], "
          "created_at = time::now(), updated_at = time::now();");

    // Created after the first start and before the second, so that the warning it finds comes from
    // the start under test.
    platform::log::testing::CaptureSink sink("warn");
    auto started = apply();
    // Only a failed migration stops a start; a missing vector index is reported and the program
    // comes up without it.
    ASSERT_TRUE(started.has_value()) << started.error().message;
    EXPECT_TRUE(sink.contains(platform::log::Level::Warn, "common::storage::migrations",
                              "The vector index idx_embedding_chunks on text_chunk could not be defined with 1536 "
                              "dimensions"));
    // The failed definition leaves no index behind, so a later start will find it missing and can
    // try again.
    EXPECT_FALSE(one("INFO FOR TABLE text_chunk;")["indexes"].contains("idx_embedding_chunks"));
}

// Holds a runner after its first query (the recorded migrations) until released, so that it plans
// on an empty database while another runner applies everything.
class HeldAfterFirstRead final : public MigrationDatabase {
public:
    // A null pointer turns the holding off, and calls are then passed straight through. The flag
    // is read again during the wait, so it has to outlive this object's queries.
    HeldAfterFirstRead(MigrationDatabase& inner, const bool* released) : inner_(inner), released_(released) {}
    asio::awaitable<QueryAnswer> query(std::string_view text, std::span<const QueryParam> params) override {
        // The answer is fetched before the wait and returned after it, so the runner continues
        // with a list of names that has become outdated in the meantime.
        auto answer = co_await inner_.query(text, params);
        // Only the first query is held. Holding later ones would add nothing, as the plan depends
        // on what this first read returned.
        if (released_ && ++queries_ == 1) {
            asio::steady_timer wait(co_await asio::this_coro::executor);
            // Waits on a timer and does not block the thread, because both runners share one
            // io_context: a blocked thread would keep the other runner from ever setting the flag.
            // The single thread also makes a plain bool enough.
            while (!*released_) {
                wait.expires_after(std::chrono::milliseconds(5));
                co_await wait.async_wait(asio::use_awaitable);
            }
        }
        co_return answer;
    }

private:
    MigrationDatabase& inner_;
    const bool* released_;
    int queries_ = 0;
};

// Two programs started at once on a new database, each with its own connection to one served
// database: both come up, and every migration runs once.
TEST(MigrationsOnServedEngine, two_programs_started_at_once_on_a_new_database_both_come_up) {
    auto address = testing::database::address(testing::database::Transport::WebSocket);
    ASSERT_TRUE(address) << address.error();
    // The first case leaves the interleaving to the engine and the network; the second forces the
    // worst order, in which the second runner's plan is already outdated when it sends its first
    // migration.
    struct Case { const char* name; bool second_plans_before_the_first_applies; };
    const Case cases[] = {{"interleaved", false}, {"the second planned on the empty database", true}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // The served database is shared, so the process id keeps parallel test runs apart and the
        // round number gives each case a namespace in which nothing has been applied yet.
        const std::string ns = "concurrent_" + std::to_string(::getpid()) + "_" + std::to_string(round++);
        auto open = [&]() {
            return run(io, surreal::Client::open(io.get_executor(), *address, testing::database::root(), ns, "test"));
        };
        // One connection per runner, as two separate programs would have; sharing one would not
        // show how their transactions collide.
        auto first_client = open();
        auto second_client = open();
        ASSERT_TRUE(first_client && second_client);
        SurrealMigrationDatabase first_db(*first_client), second_inner(*second_client);
        bool first_done = false;
        // Declared after the flag it points to and the database it wraps, so it is also destroyed
        // before them.
        HeldAfterFirstRead second_db(second_inner, c.second_plans_before_the_first_applies ? &first_done : nullptr);

        std::optional<MigrationResult<void>> first, second;
        std::exception_ptr failure;
        // The handler also runs on success, with a null pointer, and must not overwrite an
        // exception the other runner has reported.
        auto note_failure = [&](std::exception_ptr e) { if (e) failure = e; };
        // Started first, so that its read of the recorded names goes out ahead of the other
        // runner's work.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            second.emplace(co_await apply_migrations(second_db));
        }, note_failure);
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            first.emplace(co_await apply_migrations(first_db));
            // Set once the whole run has returned, even if it returned an error, so the held
            // runner is released in either case. Should the run throw instead, the failure ends
            // the loop below.
            first_done = true;
        }, note_failure);
        io.restart();
        // The run() helper drives a single task to its end, while here both have to advance in
        // turns, so the context is driven by hand until both results are in or one runner has
        // thrown.
        while (!(first && second) && !failure && io.run_one() > 0) {}
        if (failure) std::rethrow_exception(failure);

        ASSERT_TRUE(first && second);
        EXPECT_TRUE(first->has_value()) << first->error().message;
        // Losing the race has to be no error: a runner whose migration was recorded by the other
        // in the meantime still has to come up.
        EXPECT_TRUE(second->has_value()) << second->error().message;
        auto names = run(io, first_db.query("SELECT VALUE script_name FROM script_migration;", {}));
        ASSERT_TRUE(names && !names->empty() && names->front().ok);
        std::vector<std::string> recorded;
        for (const auto& name : names->front().value) recorded.push_back(name);
        std::ranges::sort(recorded);
        auto bundle = read_bundle(migrations_dir());
        std::vector<std::string> expected;
        for (const auto& migration : bundle->migrations) expected.push_back(migration.name);
        // Equality of the full lists covers both directions: a migration recorded twice would make
        // the list too long, and a skipped one too short.
        EXPECT_EQ(recorded, expected);
        first_client->close();
        second_client->close();
    }
}

}  // namespace
}  // namespace common::storage::migrations


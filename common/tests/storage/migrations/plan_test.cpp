/*
 * Checks how schema, migration and definition files become the list of transactions to run.
 * read_bundle parses the files, check_definitions tests that the patches reproduce the schema
 * text, definitions_as_of gives the schema at one point of the chain, and plan_migrations joins
 * that with the migrations that have no record yet. The plan tests share one set of constant files
 * and the states their patches lead to, so a change to one must be carried through to the others.
 * The rest covers failure messages and splitting vector indexes off the schema text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/storage/migrations/plan.hpp"

namespace common::storage::migrations {
namespace {

// A small bundle: three migrations, of which the first and third change the schema.
const BundleFile kFiles[] = {
    {"schemas/a.surql", "DEFINE TABLE IF NOT EXISTS a;\nDEFINE FIELD IF NOT EXISTS x ON a TYPE int;\n"},
    {"schemas/b.surql", "DEFINE TABLE IF NOT EXISTS b;\n"},
    {"migrations/20240101_000000_first.surql", "CREATE a:1;\n"},
    {"migrations/20240102_000000_second.surql", "UPDATE a:1 SET x = 1;"},
    {"migrations/20240103_000000_third.surql", "CREATE b:1;\n"},
    {"migrations/definitions/_initial.json", R"({"schemas": "DEFINE TABLE IF NOT EXISTS a;\n", "events": ""})"},
    {"migrations/definitions/20240101_000000_first.json",
     R"({"schemas": "--- original\n+++ modified\n@@ -1 +1,3 @@\n DEFINE TABLE IF NOT EXISTS a;\n+\n+DEFINE TABLE IF NOT EXISTS b;\n", "events": null})"},
    {"migrations/definitions/20240103_000000_third.json",
     R"({"schemas": "--- original\n+++ modified\n@@ -1,3 +1,4 @@\n DEFINE TABLE IF NOT EXISTS a;\n+DEFINE FIELD IF NOT EXISTS x ON a TYPE int;\n \n DEFINE TABLE IF NOT EXISTS b;\n", "events": null})"},
    {".surrealdb", "[core]\n"},
};

constexpr const char* kFirst = "20240101_000000_first";
constexpr const char* kSecond = "20240102_000000_second";
constexpr const char* kThird = "20240103_000000_third";
// The states form a chain: the initial text has 1 line, the first patch (-1 +1,3) adds a blank
// line and table b for 3 lines, and the third (-1,3 +1,4) adds field x for 4. The second migration
// has no patch and so no state of its own.
constexpr const char* kStateInitial = "DEFINE TABLE IF NOT EXISTS a;\n";
constexpr const char* kStateFirst = "DEFINE TABLE IF NOT EXISTS a;\n\nDEFINE TABLE IF NOT EXISTS b;\n";
// This is also the text of both schema files with a blank line between them, which is why
// check_definitions accepts the bundle.
constexpr const char* kStateThird =
    "DEFINE TABLE IF NOT EXISTS a;\nDEFINE FIELD IF NOT EXISTS x ON a TYPE int;\n\nDEFINE TABLE IF NOT EXISTS b;\n";

// Uses EXPECT, since gtest's ASSERT macros return without a value and do not fit a function that
// returns a Bundle. After a failed read the caller gets an empty bundle and goes on.
Bundle small_bundle() {
    auto bundle = read_bundle(kFiles);
    EXPECT_TRUE(bundle.has_value()) << bundle.error().message;
    return bundle.value_or(Bundle{});
}

TEST(MigrationPlan, reads_the_bundle_in_name_order) {
    auto bundle = small_bundle();
    EXPECT_EQ(bundle.schema_text, kStateThird);
    ASSERT_EQ(bundle.migrations.size(), 3u);
    EXPECT_EQ(bundle.migrations[0].name, kFirst);
    EXPECT_EQ(bundle.migrations[2].name, kThird);
    // The second migration has no definition file and adds no entry, so positions in patches do
    // not match positions in migrations.
    ASSERT_EQ(bundle.patches.size(), 2u);
    EXPECT_EQ(bundle.initial.schemas, kStateInitial);
    EXPECT_FALSE(bundle.patches[0].events.has_value());
    EXPECT_TRUE(check_definitions(bundle).has_value());
}

struct PendingCase {
    const char* name;
    std::vector<std::string> applied;
    std::vector<std::string> pending;
};

// The result is the bundle's names minus the recorded ones, in bundle order. No newest-applied
// mark is used: with the third and first recorded, the older second is still pending.
TEST(MigrationPlan, pending_migrations_are_those_without_a_record) {
    const PendingCase cases[] = {
        {"new database", {}, {kFirst, kSecond, kThird}},
        {"first applied", {kFirst}, {kSecond, kThird}},
        {"all applied", {kFirst, kSecond, kThird}, {}},
        {"recorded out of order", {kThird, kFirst}, {kSecond}},
        {"a gap in the middle", {kFirst, kThird}, {kSecond}},
        {"names the bundle does not know are ignored", {"19990101_000000_gone", kFirst}, {kSecond, kThird}},
    };
    auto bundle = small_bundle();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pending_migrations(bundle, row.applied), row.pending);
    }
}

struct StateCase {
    const char* name;
    std::optional<std::string_view> last;
    const char* schemas;
};

TEST(MigrationPlan, running_state_is_the_definitions_as_of_the_last_executed_migration) {
    const StateCase cases[] = {
        {"none applied", std::nullopt, kStateInitial},
        {"a migration with a patch", kFirst, kStateFirst},
        {"a migration without a patch keeps the state before it", kSecond, kStateFirst},
        {"the newest", kThird, kStateThird},
    };
    auto bundle = small_bundle();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto state = definitions_as_of(bundle, row.last);
        ASSERT_TRUE(state.has_value()) << state.error().message;
        EXPECT_EQ(state->schemas, row.schemas);
        // The initial file holds an empty string and both patches carry null for events, which
        // changes nothing, so the text stays empty at each point.
        EXPECT_EQ(state->events, "");
    }
}

TEST(MigrationPlan, each_pending_migration_runs_with_the_schema_of_its_time) {
    auto bundle = small_bundle();
    auto plan = plan_migrations(bundle, std::vector<std::string>{});
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->size(), 3u);
    // The second migration has no patch and therefore runs with the state the first one left.
    const char* states[] = {kStateFirst, kStateFirst, kStateThird};
    const char* names[] = {kFirst, kSecond, kThird};
    // The file of the second migration has no final line feed. The plan adds one, so the CREATE
    // statement that follows starts on its own line.
    const char* bodies[] = {"CREATE a:1;\n", "UPDATE a:1 SET x = 1;\n", "CREATE b:1;\n"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const auto& step = (*plan)[i];
        EXPECT_EQ(step.script_name, names[i]);
        // The order matters: definitions come first so that the body can use them, then the guard,
        // which throws and so cancels the transaction if the name has a record, then the body and
        // its record. All share one transaction, so a body that fails leaves no record and the
        // migration stays pending.
        auto expected = std::string("BEGIN TRANSACTION;\n") + states[i] +
                        "IF (SELECT VALUE script_name FROM script_migration WHERE script_name = $script_name) != [] {\n"
                        "    THROW \"Migration \" + $script_name + \" has already been applied\";\n"
                        "};\n" +
                        bodies[i] +
                        "CREATE script_migration SET script_name = $script_name;\n"
                        "COMMIT TRANSACTION;\n";
        EXPECT_EQ(step.text, expected);
        // The name is bound, never written into the text.
        EXPECT_EQ(step.text.find(names[i]), std::string::npos);
    }
}

TEST(MigrationPlan, continues_from_the_state_of_the_applied_migrations) {
    auto bundle = small_bundle();
    auto plan = plan_migrations(bundle, std::vector<std::string>{kFirst});
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->size(), 2u);
    EXPECT_EQ((*plan)[0].script_name, kSecond);
    // The trailing IF shows that the guard follows at once, with nothing between it and the
    // expected state.
    EXPECT_TRUE((*plan)[0].text.starts_with(std::string("BEGIN TRANSACTION;\n") + kStateFirst + "IF "));
    EXPECT_TRUE((*plan)[1].text.starts_with(std::string("BEGIN TRANSACTION;\n") + kStateThird + "IF "));
}

TEST(MigrationPlan, a_patch_already_in_the_running_state_is_not_applied_again) {
    // The third migration was executed last, so the state holds its patch; the second is pending.
    auto bundle = small_bundle();
    auto plan = plan_migrations(bundle, std::vector<std::string>{kFirst, kThird});
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_EQ((*plan)[0].script_name, kSecond);
    // Here the second migration runs with the schema of the third, whereas with only the first
    // applied it gets kStateFirst. The running state is not wound back to suit an older pending
    // migration.
    EXPECT_TRUE((*plan)[0].text.starts_with(std::string("BEGIN TRANSACTION;\n") + kStateThird));
}

// With no migration left the plan is still not empty: one step without script_name brings in the
// current definitions, with no guard and no record. The definitions use IF NOT EXISTS, so running
// them again does not fail on what is already there.
TEST(MigrationPlan, nothing_pending_applies_the_definitions_once) {
    auto bundle = small_bundle();
    auto plan = plan_migrations(bundle, std::vector<std::string>{kFirst, kSecond, kThird});
    ASSERT_TRUE(plan.has_value()) << plan.error().message;
    ASSERT_EQ(plan->size(), 1u);
    EXPECT_FALSE((*plan)[0].script_name.has_value());
    EXPECT_EQ((*plan)[0].text, std::string("BEGIN TRANSACTION;\n") + kStateThird + "COMMIT TRANSACTION;\n");
}

// Reading succeeds because read_bundle does not compare the patches with the schema files; the
// mismatch shows only in check_definitions, so a caller has to run both.
TEST(MigrationPlan, stale_definitions_are_refused) {
    // Works on a copy, since other tests share kFiles. Index 1 is schemas/b.surql, so this test
    // depends on the order of kFiles.
    std::vector<BundleFile> files(std::begin(kFiles), std::end(kFiles));
    files[1].bytes = "DEFINE TABLE IF NOT EXISTS b SCHEMAFULL;\n";  // edited without a patch
    auto bundle = read_bundle(files);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    auto checked = check_definitions(*bundle);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message,
              "The migration definitions are not up to date: they do not reproduce the schema files");
}

// The replaced file takes the place of the one with the same path. A path that kFiles does not
// have, such as the ghost definition, is simply added.
struct BundleErrorCase {
    const char* name;
    BundleFile replaced;
    const char* error;
};

TEST(MigrationPlan, refuses_definition_files_it_cannot_read) {
    const BundleErrorCase cases[] = {
        {"initial state that is no JSON", {"migrations/definitions/_initial.json", "{"},
         "Invalid migration definition _initial.json: not a JSON object"},
        {"initial events that are null", {"migrations/definitions/_initial.json", R"({"schemas": "", "events": null})"},
         "Invalid migration definition _initial.json: \"events\" must be a string"},
        {"patch without schemas", {"migrations/definitions/20240101_000000_first.json", R"({"events": null})"},
         "Invalid migration definition 20240101_000000_first.json: \"schemas\" must be a string"},
        {"patch named after no migration", {"migrations/definitions/20240109_000000_ghost.json", R"({"schemas": ""})"},
         "Invalid migration definition 20240109_000000_ghost.json: no migration has this name"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<BundleFile> files;
        for (const auto& file : kFiles) {
            if (file.path != row.replaced.path) files.push_back(file);
        }
        files.push_back(row.replaced);
        auto bundle = read_bundle(files);
        ASSERT_FALSE(bundle.has_value());
        EXPECT_EQ(bundle.error().message, row.error);
    }
}

struct FailureCase {
    const char* name;
    std::vector<StatementOutcome> outcomes;
    const char* text;
};

// The follow-on error is what the other statements of a failed transaction report. It moves to the
// front and its repeats are dropped: follow-on, own, follow-on becomes follow-on, own. Own
// failures keep their order, successes add nothing, and where no follow-on error was reported none
// is made up.
TEST(MigrationPlan, failure_text_puts_the_follow_on_error_first_and_once) {
    const std::string follow_on(kFailedTransaction);
    const FailureCase cases[] = {
        {"all statements succeeded", {{true, ""}, {true, ""}}, ""},
        {"one failing statement", {{false, follow_on}, {false, "Database record `a:1` already exists"}, {false, follow_on}},
         "The query was not executed due to a failed transaction\nDatabase record `a:1` already exists"},
        {"two own failures keep their order",
         {{false, "first"}, {false, follow_on}, {false, "second"}},
         "The query was not executed due to a failed transaction\nfirst\nsecond"},
        {"a failed commit is reported once, as the database worded it",
         {{false, follow_on + ". Failed to commit transaction"}, {false, follow_on + ". Failed to commit transaction"}},
         "The query was not executed due to a failed transaction. Failed to commit transaction"},
        {"an own failure without the follow-on text", {{true, ""}, {false, "boom"}}, "boom"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(transaction_failure_text(row.outcomes), row.text);
    }
}

// What decides is HNSW, not DEFINE INDEX: of the four statements the two with HNSW leave the text
// and the other two stay, as does a BM25 index. ON c and ON TABLE e are both understood, and the
// last statement needs no line feed.
TEST(VectorIndexes, are_split_from_the_schema_text) {
    struct Case {
        const char* name;
        const char* schemas;
        const char* rest;
        std::vector<VectorIndex> indexes;
    };
    const Case cases[] = {
        {"none", "DEFINE TABLE IF NOT EXISTS a;\n", "DEFINE TABLE IF NOT EXISTS a;\n", {}},
        {"two among others",
         "DEFINE TABLE IF NOT EXISTS c;\n"
         "DEFINE INDEX IF NOT EXISTS idx_c ON c FIELDS embedding HNSW DIMENSION 1536;\n"
         "DEFINE INDEX IF NOT EXISTS c_user ON c FIELDS user_id;\n"
         "DEFINE INDEX IF NOT EXISTS idx_e ON TABLE e FIELDS vec HNSW DIMENSION 8;",
         "DEFINE TABLE IF NOT EXISTS c;\nDEFINE INDEX IF NOT EXISTS c_user ON c FIELDS user_id;\n",
         {{"idx_c", "c", "embedding", 1536}, {"idx_e", "e", "vec", 8}}},
        {"a full-text index stays", "DEFINE INDEX IF NOT EXISTS f ON t FIELDS x SEARCH ANALYZER a BM25;\n",
         "DEFINE INDEX IF NOT EXISTS f ON t FIELDS x SEARCH ANALYZER a BM25;\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto split = split_vector_indexes(c.schemas);
        EXPECT_EQ(split.rest, c.rest);
        EXPECT_EQ(split.vector_indexes, c.indexes);
    }
    // The second argument wins over the index's own dimension, so 1536 becomes 768.
    EXPECT_EQ(define_vector_index({"idx_c", "c", "embedding", 1536}, 768),
              "DEFINE INDEX IF NOT EXISTS idx_c ON TABLE c FIELDS embedding HNSW DIMENSION 768;");
}

TEST(VectorIndexes, the_embedded_schema_has_the_two_and_no_transaction_defines_them) {
    // Reads the real migrations instead of the small bundle, so a change to a vector index in the
    // schema must be repeated in the expected list.
    auto bundle = read_bundle(migrations_dir());
    ASSERT_TRUE(bundle.has_value());
    auto split = split_vector_indexes(bundle->schema_text);
    EXPECT_EQ(split.vector_indexes,
              (std::vector<VectorIndex>{{"idx_embedding_entities", "knowledge_entity", "embedding", 1536},
                                        {"idx_embedding_chunks", "text_chunk", "embedding", 1536}}));
    // With nothing applied the plan holds every migration, so the definitions of each step are
    // searched. A plan by itself therefore creates no vector index.
    auto plan = plan_migrations(*bundle, std::vector<std::string>{});
    ASSERT_TRUE(plan.has_value());
    for (const auto& transaction : *plan) EXPECT_EQ(transaction.text.find("HNSW"), std::string::npos);
}

}  // namespace
}  // namespace common::storage::migrations

// The build-time check: the committed definition snapshots must reproduce the schema folder, so a
// schema edit cannot land without its patch. On failure the message holds the patch to commit.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/storage/migrations/bundle.hpp"
#include "common/storage/migrations/patch.hpp"

namespace common::storage::migrations {
namespace {

TEST(MigrationDefinitions, committed_snapshots_reproduce_the_schema_folder) {
    auto bundle = read_bundle(migrations_dir());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    // Names the newest patch, so the replay below runs through all of them. Without patches it is
    // empty and the initial snapshot has to match the folder by itself.
    auto last = bundle->patches.empty() ? std::nullopt : std::optional<std::string_view>(bundle->patches.back().name);
    auto state = definitions_as_of(*bundle, last);
    ASSERT_TRUE(state.has_value()) << state.error().message;
    EXPECT_EQ(state->schemas, bundle->schema_text)
        << "The schema files changed without a definition patch. Add the migration that makes the change and "
           "commit migrations/definitions/<its name>.json as {\"schemas\": <this patch>, \"events\": null}:\n"
        << make_patch(state->schemas, bundle->schema_text);
    EXPECT_EQ(state->events, bundle->event_text);
    // Runs the bundle's own check as well, so it and the comparisons above have to agree.
    EXPECT_TRUE(check_definitions(*bundle).has_value());
}

// Walks the patches in order, each applied to the schemas the one before it left behind, starting
// from the initial snapshot.
TEST(MigrationDefinitions, every_patch_regenerates_from_the_states_around_it) {
    auto bundle = read_bundle(migrations_dir());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    DefinitionState state = bundle->initial;
    for (const auto& patch : bundle->patches) {
        SCOPED_TRACE(patch.name);
        auto next = apply_patch(state.schemas, patch.schemas);
        ASSERT_TRUE(next.has_value()) << next.error().message;
        EXPECT_NE(*next, state.schemas) << "a patch that changes nothing";
        // Compares the result of a newly made patch, not its text: two different patches may lead
        // to the same schemas, and the committed one need not match make_patch letter for letter.
        auto regenerated = apply_patch(state.schemas, make_patch(state.schemas, *next));
        ASSERT_TRUE(regenerated.has_value()) << regenerated.error().message;
        EXPECT_EQ(*regenerated, *next);
        // Moves on to the next state. Without it every patch after the first would be applied to
        // the wrong text.
        state.schemas = std::move(*next);
    }
}

TEST(MigrationDefinitions, bundle_holds_the_files_both_programs_need) {
    auto bundle = read_bundle(migrations_dir());
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    // The counts are fixed on purpose of the check: adding a migration, a patch or a schema file
    // means raising the matching number here, and a file left out of the bundle shows at once.
    EXPECT_EQ(bundle->migrations.size(), 15u);
    EXPECT_EQ(bundle->patches.size(), 9u);
    auto files = migrations_dir();
    EXPECT_EQ(std::ranges::count_if(files, [](const BundleFile& f) { return f.path.starts_with("schemas/"); }), 14);
    auto settings = std::ranges::find_if(files, [](const BundleFile& f) { return f.path == ".surrealdb"; });
    ASSERT_NE(settings, files.end());
    EXPECT_NE(settings->bytes.find("password = \"\""), std::string_view::npos);
}

TEST(MigrationDefinitions, a_schema_edit_without_its_patch_is_refused) {
    // A copy of the file list, so the edit below does not reach the list that migrations_dir()
    // gives to other tests.
    std::vector<BundleFile> files(migrations_dir().begin(), migrations_dir().end());
    auto file = std::ranges::find_if(files, [](const BundleFile& f) { return f.path == "schemas/user.surql"; });
    ASSERT_NE(file, files.end());
    // Adds one field and no patch for it. The text stays in scope until the last check, so it
    // outlives its use through bytes.
    std::string edited = std::string(file->bytes) + "DEFINE FIELD IF NOT EXISTS nickname ON user TYPE string;\n";
    file->bytes = edited;
    auto bundle = read_bundle(files);
    ASSERT_TRUE(bundle.has_value()) << bundle.error().message;
    // Reading the edited bundle succeeds, since each file is still well formed. The mismatch
    // between schemas and patches comes out only in this check.
    auto checked = check_definitions(*bundle);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().message.starts_with("The migration definitions are not up to date"));
}

}  // namespace
}  // namespace common::storage::migrations

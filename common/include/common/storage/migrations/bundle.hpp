#pragma once
// The schema and migration bundle (MIGRATIONS_DIR): schemas/, migrations/, migrations/definitions/
// and .surrealdb, built into the program. Nothing of it is read from disk at run time.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/storage/migrations/error.hpp"

namespace common::storage::migrations {

struct BundleFile {
    std::string_view path;  // relative to the bundle root, "/"-separated
    std::string_view bytes;
};

// The files of MIGRATIONS_DIR, sorted by path; they live as long as the program.
std::span<const BundleFile> migrations_dir();

struct Migration {
    std::string name;  // the file name without ".surql"; stored in script_migration
    std::string text;
};

struct DefinitionState {
    std::string schemas;
    std::string events;
};

struct DefinitionPatch {
    std::string name;  // the migration with which the change takes effect
    std::string schemas;
    std::optional<std::string> events;  // none: the events stay as they are
};

struct Bundle {
    std::string schema_text;  // every schemas/*.surql in name order, joined with one line feed
    std::string event_text;   // the bundle defines no events
    std::vector<Migration> migrations;      // name order
    DefinitionState initial;                // migrations/definitions/_initial.json
    std::vector<DefinitionPatch> patches;   // name order
};

// Reads the bundle's files; a definition file that is not the JSON the runner writes, or a patch
// named after no migration, is an error.
MigrationResult<Bundle> read_bundle(std::span<const BundleFile> files);

// The schema text joined as the runner joins it: each file's own text, one line feed between files.
std::string join_schema_files(std::span<const std::string_view> texts_in_name_order);

// The definitions as of migration `last`: the initial state with every patch whose name is not
// after `last` applied in name order. None gives the initial state.
MigrationResult<DefinitionState> definitions_as_of(const Bundle& bundle, std::optional<std::string_view> last);

// `state` with the patches named after `after` (all, when none) and not after `up_to` applied in
// name order.
MigrationResult<DefinitionState> apply_definitions_between(const Bundle& bundle, DefinitionState state,
                                                  std::optional<std::string_view> after, std::string_view up_to);

// The initial state with every patch applied must reproduce the schema and event texts exactly.
MigrationResult<void> check_definitions(const Bundle& bundle);

}  // namespace common::storage::migrations

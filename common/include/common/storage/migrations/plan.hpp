#pragma once
// What a start does to the database, worked out before anything is sent: which migrations are
// pending and the transaction text of each. Pure; the runner only executes the plan.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/storage/migrations/bundle.hpp"
#include "common/storage/migrations/error.hpp"

namespace common::storage::migrations {

// The follow-on error the database gives every statement of a failed transaction.
inline constexpr std::string_view kFailedTransaction =
    "The query was not executed due to a failed transaction";

// The bundle's migrations that no applied name matches, in name order.
std::vector<std::string> pending_migrations(const Bundle& bundle, std::span<const std::string> applied);

// One transaction to send. `script_name` is bound as $script_name when set.
struct PlannedTransaction {
    std::optional<std::string> script_name;
    std::string text;
};

// `applied_in_execution_order`: the recorded names, the last executed last. With nothing pending
// the plan is one transaction of the running state's definitions; otherwise one transaction per
// pending migration: its schema state, the events, a refusal when its name is already recorded,
// the migration itself and its script_migration record.
MigrationResult<std::vector<PlannedTransaction>> plan_migrations(
    const Bundle& bundle, std::span<const std::string> applied_in_execution_order);

// A vector (HNSW) index of the schema. Its DIMENSION follows the stored embedding size, which a
// re-embedding changes at run time, so the schema transactions leave these statements out and
// start-up defines a missing one at the stored size instead (the runner).
struct VectorIndex {
    std::string name;
    std::string table;
    std::string field;
    std::uint32_t dimension = 0;  // as written in the schema: the size of a new database

    bool operator==(const VectorIndex&) const = default;
};

struct SplitSchema {
    std::string rest;  // the schema text without the vector index statements
    std::vector<VectorIndex> vector_indexes;
};

// Finds the statements "DEFINE INDEX IF NOT EXISTS <name> ON [TABLE] <table> FIELDS <field> HNSW
// DIMENSION <n>;", each alone on its line.
SplitSchema split_vector_indexes(std::string_view schemas);

// "DEFINE INDEX IF NOT EXISTS <name> ON TABLE <table> FIELDS <field> HNSW DIMENSION <dimension>;"
std::string define_vector_index(const VectorIndex& index, std::uint32_t dimension);

// The outcome of one statement as the database reported it.
struct StatementOutcome {
    bool ok = true;
    std::string error;  // the database's text when !ok
};

// The failure text of a transaction: the follow-on text once, first, when any statement carries
// it, then the error of every statement that failed for a reason of its own, one per line. Empty
// when every statement succeeded.
std::string transaction_failure_text(std::span<const StatementOutcome> outcomes);

}  // namespace common::storage::migrations

#include <algorithm>
#include <set>

#include "common/storage/migrations/plan.hpp"

namespace common::storage::migrations {
namespace {

constexpr std::string_view kBegin = "BEGIN TRANSACTION;\n";
constexpr std::string_view kCommit = "COMMIT TRANSACTION;\n";

// Two runners may take the same migration as pending; the one that commits second finds the
// record and refuses, so no migration runs twice.
constexpr std::string_view kRefuseRecorded =
    "IF (SELECT VALUE script_name FROM script_migration WHERE script_name = $script_name) != [] {\n"
    "    THROW \"Migration \" + $script_name + \" has already been applied\";\n"
    "};\n";

// executed_at is stamped by the table's field definition.
constexpr std::string_view kRecordMigration = "CREATE script_migration SET script_name = $script_name;\n";

// Embedded texts end with a line feed, so that a closing comment cannot swallow what follows.
void append_text(std::string& out, std::string_view text) {
    out.append(text);
    if (!text.empty() && !text.ends_with('\n')) out.push_back('\n');
}

std::string definitions_transaction(const DefinitionState& state) {
    std::string text(kBegin);
    append_text(text, split_vector_indexes(state.schemas).rest);
    append_text(text, state.events);
    text.append(kCommit);
    return text;
}

std::string migration_transaction(const DefinitionState& state, const Migration& migration) {
    std::string text(kBegin);
    append_text(text, split_vector_indexes(state.schemas).rest);
    append_text(text, state.events);
    text.append(kRefuseRecorded);
    append_text(text, migration.text);
    text.append(kRecordMigration);
    text.append(kCommit);
    return text;
}

}  // namespace

std::vector<std::string> pending_migrations(const Bundle& bundle, std::span<const std::string> applied) {
    std::set<std::string_view> recorded(applied.begin(), applied.end());
    std::vector<std::string> pending;
    for (const auto& migration : bundle.migrations) {
        if (!recorded.contains(migration.name)) pending.push_back(migration.name);
    }
    return pending;
}

MigrationResult<std::vector<PlannedTransaction>> plan_migrations(const Bundle& bundle,
                                                        std::span<const std::string> applied_in_execution_order) {
    std::optional<std::string_view> position;
    if (!applied_in_execution_order.empty()) position = applied_in_execution_order.back();
    auto state = definitions_as_of(bundle, position);
    if (!state) return std::unexpected(state.error());

    auto pending = pending_migrations(bundle, applied_in_execution_order);
    if (pending.empty()) return std::vector<PlannedTransaction>{{std::nullopt, definitions_transaction(*state)}};

    std::vector<PlannedTransaction> plan;
    for (const auto& migration : bundle.migrations) {
        if (std::ranges::find(pending, migration.name) == pending.end()) continue;
        // A patch takes effect with the migration of its name; one that the running state holds
        // already (a migration recorded out of order) is not applied twice.
        auto next = apply_definitions_between(bundle, std::move(*state), position, migration.name);
        if (!next) return std::unexpected(next.error());
        state = std::move(next);
        if (!position || migration.name > *position) position = migration.name;
        plan.push_back({migration.name, migration_transaction(*state, migration)});
    }
    return plan;
}

std::string transaction_failure_text(std::span<const StatementOutcome> outcomes) {
    std::string follow_on;
    std::vector<std::string_view> own;
    for (const auto& outcome : outcomes) {
        if (outcome.ok) continue;
        if (std::string_view(outcome.error).starts_with(kFailedTransaction)) {
            if (follow_on.empty()) follow_on = outcome.error;
        } else {
            own.push_back(outcome.error);
        }
    }
    std::string text = follow_on;
    for (auto error : own) {
        if (!text.empty()) text.push_back('\n');
        text.append(error);
    }
    return text;
}

}  // namespace common::storage::migrations

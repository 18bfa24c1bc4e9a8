#include "common/storage/migrations.hpp"

#include "common/storage/migrations_plan.hpp"

namespace common::storage::migrations {
namespace {

// Oldest first, so that the last row is the migration executed last. A database without the
// table answers with no rows.
constexpr std::string_view kAppliedMigrations =
    "SELECT script_name, executed_at FROM script_migration ORDER BY executed_at, script_name;";

Result<std::vector<std::string>> applied_names(const QueryAnswer& answer) {
    if (!answer) return std::unexpected(MigrationError{answer.error()});
    if (answer->empty()) return std::vector<std::string>{};
    const auto& first = answer->front();
    if (!first.ok) return std::unexpected(MigrationError{first.error});
    std::vector<std::string> names;
    if (!first.value.is_array()) return names;
    for (const auto& row : first.value) {
        if (row.is_object() && row.contains("script_name") && row["script_name"].is_string()) {
            names.push_back(row["script_name"].get<std::string>());
        }
    }
    return names;
}

Result<void> transaction_outcome(const QueryAnswer& answer) {
    if (!answer) return std::unexpected(MigrationError{answer.error()});
    std::vector<StatementOutcome> outcomes;
    outcomes.reserve(answer->size());
    for (const auto& statement : *answer) outcomes.push_back({statement.ok, statement.error});
    auto failure = transaction_failure_text(outcomes);
    if (!failure.empty()) return std::unexpected(MigrationError{std::move(failure)});
    return {};
}

}  // namespace

asio::awaitable<Result<void>> apply_migrations(MigrationDatabase& db, std::span<const BundleFile> files) {
    auto bundle = read_bundle(files);
    if (!bundle) co_return std::unexpected(bundle.error());
    // Nothing reaches the database while the definitions disagree with the schema files.
    if (auto checked = check_definitions(*bundle); !checked) co_return checked;

    auto applied = applied_names(co_await db.query(kAppliedMigrations, {}));
    if (!applied) co_return std::unexpected(applied.error());
    auto plan = plan_migrations(*bundle, *applied);
    if (!plan) co_return std::unexpected(plan.error());

    for (const auto& transaction : *plan) {
        std::vector<QueryParam> params;
        if (transaction.script_name) params.push_back({"script_name", *transaction.script_name});
        auto outcome = transaction_outcome(co_await db.query(transaction.text, params));
        if (!outcome) co_return outcome;
    }
    co_return Result<void>{};
}

}  // namespace common::storage::migrations
